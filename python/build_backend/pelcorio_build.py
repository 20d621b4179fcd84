"""The package's build backend (PEP 517, PEP 660), in the tree so that `pip install ./python` needs
nothing but pip and the standard library: no setuptools, no wheel, no package index. Any Python 3.9
or newer with pip 21.3 or newer installs pelcorio with it, offline.

pelcorio is pure Python over ctypes, so a wheel is the package's folder and its metadata in a zip.
Nothing is written into the source tree: every file goes to the folder pip names. The version is
the project's VERSION file (written into the wheel as pelcorio/_version.py, which __version__
reads), the long description python/README.md.
"""

import base64
import hashlib
import io
import os
import re
import tarfile
import time
import zipfile
from pathlib import Path

NAME = "pelcorio"
SUMMARY = "Record PELCOR-Z counter units without loss, and read their log files, as numpy arrays"
REQUIRES_PYTHON = ">=3.9"
REQUIRES = ["numpy"]
CLASSIFIERS = [
    "License :: OSI Approved :: MIT License",
    "Programming Language :: Python :: 3",
    "Operating System :: POSIX :: Linux",
    "Operating System :: Microsoft :: Windows",
]
TAG = "py3-none-any"

SOURCE = Path(__file__).resolve().parent.parent  # python/
PACKAGE = SOURCE / NAME
# What the package's folder contributes: its modules, the py.typed marker and, in a wheel made for
# one platform, the shared libraries copied next to them (they are looked for there first).
_PACKAGE_FILES = re.compile(r"^(?:.*\.py|py\.typed|.*\.so(?:\..*)?|.*\.dll)$")
_SDIST_FILES = ["pyproject.toml", "README.md", "build_backend/pelcorio_build.py"]


def _version_file():
    # The project's VERSION file: beside pyproject.toml in an sdist, one folder up in the source tree.
    for path in (SOURCE / "VERSION", SOURCE.parent / "VERSION"):
        if path.is_file():
            return path
    raise FileNotFoundError(f"no VERSION file in {SOURCE} or {SOURCE.parent}")


def _version():
    return _version_file().read_text(encoding="utf-8").strip()


def _version_module(version):
    # What pelcorio.__version__ reads in an installed package.
    return (f"{NAME}/_version.py", f'__version__ = "{version}"\n'.encode())


def _timestamp():
    # Reproducible archives: SOURCE_DATE_EPOCH when the caller sets one, else the zip format's epoch.
    epoch = int(os.environ.get("SOURCE_DATE_EPOCH", "315532800"))
    return max(epoch, 315532800)


def _metadata(version):
    lines = [
        "Metadata-Version: 2.1",
        f"Name: {NAME}",
        f"Version: {version}",
        f"Summary: {SUMMARY}",
        "License: MIT",
        f"Requires-Python: {REQUIRES_PYTHON}",
        *(f"Requires-Dist: {r}" for r in REQUIRES),
        *(f"Classifier: {c}" for c in CLASSIFIERS),
        "Description-Content-Type: text/markdown",
    ]
    readme = (SOURCE / "README.md").read_text(encoding="utf-8")
    return "\n".join(lines) + "\n\n" + readme


def _package_files():
    for path in sorted(PACKAGE.rglob("*")):
        if path.is_file() and "__pycache__" not in path.parts and _PACKAGE_FILES.match(path.name):
            yield path.relative_to(SOURCE).as_posix(), path.read_bytes()


def _write_wheel(wheel_directory, files):
    """A wheel of `files` ((name in the wheel, bytes)) and the metadata; returns its file name."""
    version = _version()
    info = f"{NAME}-{version}.dist-info"
    files = list(files) + [
        (f"{info}/METADATA", _metadata(version).encode("utf-8")),
        (f"{info}/WHEEL", f"Wheel-Version: 1.0\nGenerator: {NAME} build_backend\nRoot-Is-Purelib: true\nTag: {TAG}\n".encode()),
    ]
    record = io.StringIO()
    for name, data in files:
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record.write(f"{name},sha256={digest},{len(data)}\n")
    record.write(f"{info}/RECORD,,\n")
    files.append((f"{info}/RECORD", record.getvalue().encode()))

    wheel = f"{NAME}-{version}-{TAG}.whl"
    stamp = time.gmtime(_timestamp())[:6]
    with zipfile.ZipFile(Path(wheel_directory) / wheel, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in files:
            entry = zipfile.ZipInfo(name, stamp)
            entry.external_attr = 0o644 << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(entry, data)
    return wheel


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    return _write_wheel(wheel_directory, [*_package_files(), _version_module(_version())])


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    # The installed package is this source folder itself, put on the path by a .pth file.
    return _write_wheel(wheel_directory, [(f"_{NAME}_editable.pth", f"{SOURCE}\n".encode())])


def build_sdist(sdist_directory, config_settings=None):
    version = _version()
    root = f"{NAME}-{version}"
    files = [(name, (SOURCE / name).read_bytes()) for name in _SDIST_FILES]
    files.append(("VERSION", _version_file().read_bytes()))
    files += list(_package_files())
    files.append(("PKG-INFO", _metadata(version).encode("utf-8")))
    sdist = f"{root}.tar.gz"
    with tarfile.open(Path(sdist_directory) / sdist, "w:gz", format=tarfile.PAX_FORMAT) as archive:
        for name, data in sorted(files):
            entry = tarfile.TarInfo(f"{root}/{name}")
            entry.size, entry.mtime, entry.mode = len(data), _timestamp(), 0o644
            archive.addfile(entry, io.BytesIO(data))
    return sdist
