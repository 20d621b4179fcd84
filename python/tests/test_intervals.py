"""Intervals from timer values: the 32-bit wrap and the first capture of a run."""

import numpy as np
import pytest

import pelcorio


@pytest.mark.parametrize(
    "timers, previous, expected",
    [
        ([100, 300, 600], None, [200, 300]),
        ([100, 300, 600], 0, [100, 200, 300]),
        ([0xFFFFFF00, 0x00000100], None, [0x200]),
        ([0x10], 0xFFFFFFF0, [0x20]),
        ([0xFFFFFFFF, 0xFFFFFFFF + 1 - 2**32], None, [1]),
        ([], None, []),
        ([], 5, []),
    ],
)
def test_interval_ticks_wrap_at_32_bits(timers, previous, expected):
    ticks = pelcorio.interval_ticks(np.array(timers, dtype=np.uint32), previous)
    assert ticks.dtype == np.int64
    assert ticks.tolist() == expected


def test_ticks_become_seconds_at_each_base():
    assert pelcorio.to_seconds([10_000], "100ns")[0] == pytest.approx(1e-3)
    assert pelcorio.to_seconds([3], "1ms")[0] == pytest.approx(3e-3)
    assert pelcorio.to_seconds([7], "1µs")[0] == pytest.approx(7e-6)


@pytest.mark.parametrize(
    "call, kind",
    [
        (lambda: pelcorio.interval_ticks([1.5, 2.0]), TypeError),  # would be truncated
        (lambda: pelcorio.interval_ticks(np.array([True, False])), TypeError),
        (lambda: pelcorio.interval_ticks([5], previous=1.0), TypeError),
        (lambda: pelcorio.to_seconds([0.5], "1us"), TypeError),
        (lambda: pelcorio.interval_ticks([7, -1]), ValueError),  # would wrap
        (lambda: pelcorio.interval_ticks([2**32]), ValueError),
        (lambda: pelcorio.interval_ticks(np.array([1, 2**32 + 1], dtype=np.int64)), ValueError),
        (lambda: pelcorio.interval_ticks([2**70]), ValueError),
        (lambda: pelcorio.interval_ticks([5], previous=-1), ValueError),
    ],
    ids=["floats", "bools", "float-previous", "float-ticks", "negative", "2**32", "int64-2**32+1", "2**70",
         "negative-previous"],
)
def test_timer_values_that_are_no_32_bit_integers_are_refused_rather_than_converted(call, kind):
    with pytest.raises(kind):
        call()


def test_timer_values_of_any_integer_type_give_the_same_intervals():
    for timers in ([100, 300], np.array([100, 300], dtype=np.int64), np.array([100, 300], dtype=np.uint64)):
        assert pelcorio.interval_ticks(timers, previous=np.uint32(50)).tolist() == [50, 200]
    assert pelcorio.to_seconds(np.array([3], dtype=np.uint8), "1ms")[0] == pytest.approx(3e-3)
