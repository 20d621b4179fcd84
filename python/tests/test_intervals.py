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
