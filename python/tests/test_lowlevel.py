"""pelcorio.lowlevel: PELCORIO's seven functions."""

import os
import subprocess
import sys

import numpy as np
import pytest

import pelcorio
from pelcorio import OutOfRange, PelcorError, Result, lowlevel
from conftest import wait_until


def test_the_seven_functions_read_exact_captures_and_raise_failing_results():
    with pytest.raises(PelcorError) as caught:
        lowlevel.chk(0)
    assert caught.value.code == Result.NO_DRIVER
    lowlevel.load()
    try:
        wait_until(lambda: lowlevel.chk(0), "unit 0")
        assert not lowlevel.chk(3)
        for call, code in [
            (lambda: lowlevel.chk(16), Result.BAD_PARAMETER),
            (lambda: lowlevel.counter_start(4, 0), Result.BAD_UNIT_ID),
            (lambda: lowlevel.counter_start(70000, 0), Result.BAD_UNIT_ID),
            (lambda: lowlevel.counter_start(0, 3), Result.BAD_PARAMETER),
            (lambda: lowlevel.counter_start(0, 0, base_timer=5), Result.BAD_PARAMETER),
            (lambda: lowlevel.counter_start(3, 0), Result.NO_UNIT),
            (lambda: lowlevel.fifo_read(0, 0, 513), Result.BAD_PARAMETER),
        ]:
            with pytest.raises(pelcorio.ERRORS[code]) as caught:
                call()
            assert caught.value.code == code

        lowlevel.counter_start(0, 1, edge=0, divider=0, base_timer=1)  # Ch2, 2000 Hz at 1 us
        wait_until(lambda: lowlevel.fifo_cnt(0, 1) >= 10, "captures in the FIFO")
        timers = lowlevel.fifo_read(0, 1, 10)
        lowlevel.counter_stop(0, 1)
        assert timers.dtype == np.uint32 and len(timers) == 10
        assert (np.diff(timers.astype(np.int64)) == 500).all()
    finally:
        lowlevel.unload()


@pytest.mark.parametrize("code", [result for result in Result if result is not Result.OK], ids=lambda r: r.name)
def test_each_failing_result_is_its_own_subclass_with_the_librarys_texts(code):
    subclass = pelcorio.ERRORS[code]
    assert getattr(pelcorio, subclass.__name__) is subclass and subclass.code is code
    assert issubclass(subclass, OutOfRange) == (code in (Result.BAD_UNIT_ID, Result.BAD_PARAMETER))
    for error in (PelcorError(code, "Pelcor_Chk"), subclass(function="Pelcor_Chk")):
        assert type(error) is subclass and error.code is code and error.function == "Pelcor_Chk"
        assert error.text and error.message and error.text != error.message
        assert error.message == pelcorio.MESSAGES[code]
        assert f"Pelcor_Chk: {code.name} ({int(code)}): {error.text}" in str(error)
    others = {pelcorio.ERRORS[other]().text for other in Result if other not in (Result.OK, code)}
    assert subclass().text not in others


def test_an_unknown_result_is_a_plain_pelcor_error_with_the_fallback_text():
    error = PelcorError(77)
    assert type(error) is PelcorError and error.code == 77
    assert (error.text, error.message) == ("unknown result", "不明な結果です")
    assert set(pelcorio.MESSAGES) == set(pelcorio.ERRORS) == set(Result) - {Result.OK}


def test_a_missing_library_is_one_error_naming_every_place_looked(tmp_path):
    env = dict(os.environ, PELCORIO_LIBRARY_DIR=str(tmp_path))
    env.pop("LD_LIBRARY_PATH", None)
    done = subprocess.run([sys.executable, "-c", "import pelcorio; pelcorio.Recorder()"], env=env,
                          capture_output=True, text=True)
    assert done.returncode != 0
    last = done.stderr.strip().splitlines()[-1]
    assert last.startswith("pelcorio._library.LibraryNotFound: cannot load libPELCORIO.so; looked for ")
    package = os.path.dirname(pelcorio.__file__)
    for place in (os.path.join(package, "libPELCORIO.so"), f"{tmp_path}/libPELCORIO.so, from PELCORIO_LIBRARY_DIR",
                  "libPELCORIO.so on the system's library path"):
        assert place in last, place


def test_type_checkers_are_told_of_every_error_class():
    # The classes are made from Result at import; the package names each for type checkers, which
    # run no code. A result added without its name there would be invisible to them.
    import ast
    import inspect

    def checked_only(module):
        return [
            statement
            for node in ast.walk(ast.parse(inspect.getsource(module)))
            if isinstance(node, ast.If) and getattr(node.test, "id", None) == "TYPE_CHECKING"
            for statement in node.body
        ]

    made = {cls.__name__: "OutOfRange" if issubclass(cls, OutOfRange) else "PelcorError"
            for cls in pelcorio.ERRORS.values()}
    declared = {s.target.id: s.annotation.slice.id for s in checked_only(lowlevel)}
    assert declared == made
    imported = {alias.name for s in checked_only(pelcorio) for alias in s.names}
    assert imported == set(made)
