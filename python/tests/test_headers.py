"""Python's copies of the C headers' facts, held against the headers as a C compiler reads them: the
result codes, the unit's limits (the FIFO depth, the settings' counts) and the layout of the
recorder's status. A constant added to a header fails here until Python has it, or is named below as
one that Python needs no copy of."""

import ctypes
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from pelcorio import lowlevel, recorder, settings
from pelcorio.lowlevel import Result

ROOT = Path(__file__).resolve().parents[2]
INCLUDES = [ROOT / "library" / "include", ROOT / "recorder" / "include"]
HEADERS = [INCLUDES[0] / "pelcorio.h", INCLUDES[1] / "pelcor_recorder.h"]
STATUS = "PelcorRecStatus"

# Header constants that are no result code, with what stands for them in Python.
PYTHON_COPIES = {
    "PELCOR_FIFO_DEPTH": lowlevel.FIFO_DEPTH,
    "PELCOR_CHANNEL_UNIT_IDS": len(recorder.UNITS),
    "PELCOR_CHANNELS_PER_UNIT": len(recorder.CHANNELS),
    "PELCOR_EDGES": len(settings.EDGES),
    "PELCOR_DIVIDERS": len(settings.DIVIDERS),
    "PELCOR_BASE_TIMERS": len(settings.BASE_TIMERS),
}
# ... and those Python has no copy of, because the library checks them alone.
NO_PYTHON_COPY = {
    "PELCOR_UNIT_IDS",  # Pelcor_Chk's range: the library answers BAD_PARAMETER
    "PELCOR_MAX_ENTRIES_PER_READ",  # Pelcor_Fifo_Read makes its passes itself
    "PELCOR_REC_QUEUE_DEFAULT",  # Recorder passes 0 for the default
}
C_TYPES = {
    "uint64_t": ctypes.c_uint64,
    "int64_t": ctypes.c_int64,
    "uint32_t": ctypes.c_uint32,
    "int32_t": ctypes.c_int32,
    "uint16_t": ctypes.c_uint16,
    "int16_t": ctypes.c_int16,
    "uint8_t": ctypes.c_uint8,
    "int8_t": ctypes.c_int8,
}


def _header_constants():
    names = []
    for header in HEADERS:
        for block in re.findall(r"\benum\s*\{(.*?)\}", header.read_text(encoding="utf-8"), re.DOTALL):
            names += re.findall(r"\b(PELCOR_[A-Z0-9_]+)\s*=", block)
    return names


def _status_fields():
    text = HEADERS[1].read_text(encoding="utf-8")
    body = re.search(r"typedef struct %s \{(.*?)\} %s;" % (STATUS, STATUS), text, re.DOTALL).group(1)
    body = re.sub(r"/\*.*?\*/", "", body, flags=re.DOTALL)
    return re.findall(r"^\s*(\w+)\s+(\w+);", body, re.MULTILINE)


@pytest.fixture(scope="module")
def compiled(tmp_path_factory):
    """What a C compiler makes of the headers: each constant's value and, for the status, its size
    and each field's offset and size."""
    compiler = os.environ.get("PELCOR_CC") or shutil.which("cc")
    if not compiler:
        pytest.skip("no C compiler (PELCOR_CC, cc) to read the headers with")
    lines = ['#include <stddef.h>', '#include <stdio.h>', '#include "pelcor_recorder.h"', "int main(void) {"]
    for name in _header_constants():
        lines.append(f'  printf("{name} %lld\\n", (long long){name});')
    lines.append(f'  printf("sizeof {STATUS} %zu\\n", sizeof({STATUS}));')
    for _, field in _status_fields():
        lines.append(f'  printf("offset {field} %zu\\n", offsetof({STATUS}, {field}));')
        lines.append(f'  printf("size {field} %zu\\n", sizeof((({STATUS}*)0)->{field}));')
    lines += ["  return 0;", "}"]
    folder = tmp_path_factory.mktemp("headers")
    source, program = folder / "facts.c", folder / "facts"
    source.write_text("\n".join(lines) + "\n", encoding="utf-8")
    includes = [f"-I{path}" for path in INCLUDES]
    subprocess.run([compiler, "-std=c99", "-Wall", "-Werror", *includes, str(source), "-o", str(program)], check=True)
    output = subprocess.run([str(program)], check=True, capture_output=True, text=True).stdout
    facts = {}
    for line in output.splitlines():
        *key, value = line.split()
        facts[" ".join(key)] = int(value)
    return facts


def test_every_header_constant_has_its_python_form(compiled):
    constants = {name: value for name, value in compiled.items() if name.startswith("PELCOR_")}
    results = {"PELCOR_" + member.name: int(member) for member in Result}
    assert not set(results) & (set(PYTHON_COPIES) | NO_PYTHON_COPY), "a result listed as a limit"
    known = set(results) | set(PYTHON_COPIES) | NO_PYTHON_COPY
    assert set(constants) == known, (
        f"in the headers only: {sorted(set(constants) - known)}; in Python only: {sorted(known - set(constants))}"
    )
    for name, value in {**results, **PYTHON_COPIES}.items():
        assert constants[name] == value, f"{name} is {constants[name]} in C, {value} in Python"


def test_the_status_has_the_headers_layout(compiled):
    fields = _status_fields()
    assert fields, f"no fields of {STATUS} found in {HEADERS[1].name}"
    assert [name for name, _ in recorder._Status._fields_] == [field for _, field in fields]
    for (c_type, field), (_, py_type) in zip(fields, recorder._Status._fields_):
        assert C_TYPES[c_type] is py_type, f"{field}: {c_type} in C, {py_type.__name__} in Python"
        python_field = getattr(recorder._Status, field)
        assert (python_field.offset, python_field.size) == (compiled[f"offset {field}"], compiled[f"size {field}"]), field
    assert ctypes.sizeof(recorder._Status) == compiled[f"sizeof {STATUS}"]
