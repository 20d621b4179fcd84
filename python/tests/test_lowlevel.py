"""pelcorio.lowlevel: PELCORIO's seven functions."""

import numpy as np
import pytest

from pelcorio import PelcorError, Result, lowlevel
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
            with pytest.raises(PelcorError) as caught:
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
