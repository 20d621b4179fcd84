"""Arguments of Recorder and lowlevel: numpy's integers are taken wherever Python's are; a value that
is not an integer raises TypeError, one out of range ValueError (for unit IDs and channels the
OutOfRange PelcorError with the library's code), before anything reaches the C functions."""

import numpy as np
import pytest

import pelcorio
from pelcorio import OutOfRange, PelcorError, Result, lowlevel
from conftest import wait_until


@pytest.mark.parametrize(
    "settings, kind",
    [
        (dict(chunk=0), ValueError),  # a take would ask for nothing, forever
        (dict(chunk=-5), ValueError),
        (dict(chunk=2.0), TypeError),
        (dict(queue_capacity=2**32 + 10), ValueError),  # ctypes would pass it on as 10
        (dict(queue_capacity=2**31), ValueError),
        (dict(queue_capacity=-1), ValueError),
        (dict(queue_capacity=1.9), TypeError),
        (dict(queue_capacity="10"), TypeError),
        (dict(queue_capacity=True), TypeError),
    ],
    ids=lambda v: repr(v) if isinstance(v, dict) else v.__name__,
)
def test_recorder_settings_are_refused_at_construction(settings, kind):
    (name,) = settings
    with pytest.raises(kind, match=name):
        pelcorio.Recorder(**settings)


# (case, call, exception, the library's code for the unit IDs and channels it refuses)
CALLS = [
    ("float-channel", lambda rec: rec.start(0, 1.0), TypeError, None),
    ("bool-channel", lambda rec: rec.start(0, True), TypeError, None),
    ("text-unit", lambda rec: rec.start("0", 1), TypeError, None),
    ("float-base", lambda rec: rec.start(0, 1, base=1.0), TypeError, None),
    ("no-edge", lambda rec: rec.start(0, 1, edge=None), TypeError, None),
    ("float-room", lambda rec: rec.take(0, 1, room=2.5), TypeError, None),
    ("lowlevel-float-channel", lambda rec: lowlevel.counter_start(0, 1.0), TypeError, None),
    ("lowlevel-float-count", lambda rec: lowlevel.fifo_read(0, 0, np.float64(4)), TypeError, None),
    ("divider-6", lambda rec: rec.start(0, 1, divider=6), ValueError, None),
    ("edge-up", lambda rec: rec.start(0, 1, edge="up"), ValueError, None),
    ("room--1", lambda rec: rec.take(0, 1, room=-1), ValueError, None),
    ("channel-4", lambda rec: rec.start(0, 4), ValueError, Result.BAD_PARAMETER),
    ("numpy-channel-0", lambda rec: rec.status(0, np.int64(0)), ValueError, Result.BAD_PARAMETER),
    ("unit-5", lambda rec: rec.start(5, 1), ValueError, Result.BAD_UNIT_ID),  # refused by the C face
    ("unit-70000", lambda rec: rec.stop(70000, 1), ValueError, Result.BAD_UNIT_ID),  # beyond its int16
]


@pytest.mark.parametrize("call, kind, code", [c[1:] for c in CALLS], ids=[c[0] for c in CALLS])
def test_each_kind_of_mistake_raises_its_own_exception_and_starts_nothing(call, kind, code):
    with pelcorio.Recorder() as rec:
        with pytest.raises(kind) as caught:
            call(rec)
        if code is not None:
            assert isinstance(caught.value, OutOfRange) and isinstance(caught.value, PelcorError)
            assert caught.value.code == code
        assert not any(rec.status(0, c).acquiring for c in (1, 2, 3))


def test_numpy_integers_are_taken_wherever_an_int_is():
    i64, u8 = np.int64, np.uint8
    with pelcorio.Recorder(queue_capacity=np.int32(100_000), chunk=np.uint16(64)) as rec:
        # Ch2 of unit 0 has a 2 kHz input: 500 ticks of the 1 us base (index 1).
        rec.start(i64(0), u8(2), base=i64(1), divider=u8(0), edge=np.int16(1))
        wait_until(lambda: rec.status(i64(0), i64(2)).captures >= 100, "100 captures")
        first = rec.take(i64(0), i64(2), room=np.uint64(70))
        rec.stop(np.int16(0), np.int8(2))
        rest = rec.take(0, 2)
        assert rec.status(0, 2).captures == len(first) + len(rest)
    assert len(first) == 70 and first.base == "1us"
    ticks = np.concatenate([first.ticks(), rest.ticks()])
    assert (ticks[1:] == 500).all()
