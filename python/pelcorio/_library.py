"""Finding and loading the shared libraries that the package speaks to."""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import sys
from pathlib import Path
from typing import Any, Callable, Dict, List, Mapping, Optional, Sequence, Tuple, Union

#: A folder that holds the libraries, tried after the package's own folder.
ENVIRONMENT_VARIABLE = "PELCORIO_LIBRARY_DIR"

_loaded: Dict[str, ctypes.CDLL] = {}
# Libraries that another one links with, loaded before it, so that it finds the same ones.
_DEPENDENCIES: Dict[str, Tuple[str, ...]] = {"pelcor_recorder": ("PELCORIO",)}


class LibraryNotFound(OSError):
    """None of the places looked in gave a loadable library; the message names each place."""


def file_name(stem: str) -> str:
    """The file a library is built as on this system: libPELCORIO.so, PELCORIO.dll."""
    if sys.platform == "win32":
        return stem + ".dll"
    return "lib" + stem + ".so"


def _load_path(path: Union[str, Path]) -> ctypes.CDLL:
    # The real file, so that the library finds the ones beside it (its run path is relative to
    # itself) also when it is reached through a link.
    path = Path(path).resolve()
    if sys.platform == "win32":
        os.add_dll_directory(str(path.parent))
    return ctypes.CDLL(str(path))


def _by_name(name: str) -> ctypes.CDLL:
    # Windows' loader leaves PATH out for a library loaded by name from Python; find_library looks
    # there.
    found = ctypes.util.find_library(name) if sys.platform == "win32" else None
    return _load_path(found) if found else ctypes.CDLL(name)


def load(stem: str) -> ctypes.CDLL:
    """Loads a library once per process: next to this package, then in the folder that
    PELCORIO_LIBRARY_DIR names, then by name through the system's loader path. The libraries it
    links with come first."""
    if stem in _loaded:
        return _loaded[stem]
    for dependency in _DEPENDENCIES.get(stem, ()):
        load(dependency)
    name = file_name(stem)
    here = Path(__file__).resolve().parent / name
    folder = os.environ.get(ENVIRONMENT_VARIABLE, "")
    places: List[Tuple[str, Optional[Callable[[], ctypes.CDLL]], str]] = [
        (str(here), (lambda: _load_path(here)) if here.exists() else None, "no such file"),
        (
            f"{Path(folder) / name}, from {ENVIRONMENT_VARIABLE}" if folder else ENVIRONMENT_VARIABLE,
            (lambda: _load_path(Path(folder) / name)) if folder else None,
            "not set",
        ),
        (f"{name} on the system's library path", lambda: _by_name(name), ""),
    ]
    tried = []
    for place, loader, reason in places:
        if loader is not None:
            try:
                _loaded[stem] = loader()
                return _loaded[stem]
            except OSError as error:
                reason = str(error)
        tried.append(f"{place} ({reason})")
    raise LibraryNotFound(f"cannot load {name}; looked for " + ", then ".join(tried))


def bind(stem: str, signatures: Mapping[str, Tuple[Any, Sequence[Any]]]) -> ctypes.CDLL:
    """Loads the library (see load) and gives each of its functions named in `signatures` (name:
    (restype, argtypes)) those types. Returns the library."""
    lib = load(stem)
    for name, (restype, argtypes) in signatures.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes
    return lib
