"""Exact intervals from captured timer values.

A channel's timer counts in ticks of its base timer and wraps from 0xFFFFFFFF to 0, so the interval
between two captures is their difference modulo 2**32: exact in whole ticks as long as the interval
is shorter than one turn of the timer (about 7 minutes at 100 ns).
"""

import numpy as np

from ._arguments import integer_array, integer_in
from .settings import _tick_seconds

_TIMER_MAX = 0xFFFFFFFF


def interval_ticks(timers, previous=None):
    """Ticks between consecutive timer values (uint32, the wrap taken into account) as int64.

    Without `previous` the result has one value fewer than `timers`. With it (the timer value of the
    capture before the first, or 0 for a run's first capture, which the log files measure from timer
    value 0) there is one interval per capture. Timer values are integers 0..0xFFFFFFFF (Python's or
    numpy's of any width): a float or a bool raises TypeError and a value outside raises ValueError,
    since a timer value that was converted on the way would give a wrong interval."""
    timers = integer_array(timers, "timer values", 0, _TIMER_MAX, np.uint32)
    if previous is not None:
        previous = integer_in(previous, "previous", 0, _TIMER_MAX)
        timers = np.concatenate((np.array([previous], dtype=np.uint32), timers))
    if timers.size == 0:
        return np.zeros(0, dtype=np.int64)
    # uint32 arithmetic wraps as the timer does.
    return (timers[1:] - timers[:-1]).astype(np.int64)


def to_seconds(ticks, base="100ns"):
    """Ticks of base timer `base` as seconds (float64). Ticks are integers (TypeError for floats and
    bools, ValueError beyond int64)."""
    return integer_array(ticks, "ticks", -(2**63), 2**63 - 1, np.int64) * _tick_seconds(base)
