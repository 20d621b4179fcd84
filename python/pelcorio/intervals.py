"""Exact intervals from captured timer values.

A channel's timer counts in ticks of its base timer and wraps from 0xFFFFFFFF to 0, so the interval
between two captures is their difference modulo 2**32: exact in whole ticks as long as the interval
is shorter than one turn of the timer (about 7 minutes at 100 ns).
"""

from __future__ import annotations

from typing import Optional, SupportsIndex

import numpy as np
import numpy.typing as npt

from ._arguments import integer_array, integer_in
from .settings import Setting, _tick_seconds

_TIMER_MAX = 0xFFFFFFFF


def interval_ticks(timers: npt.ArrayLike, previous: Optional[SupportsIndex] = None) -> npt.NDArray[np.int64]:
    """Ticks between consecutive timer values (uint32, the wrap taken into account) as int64.

    Without `previous` the result has one value fewer than `timers`. With it (the timer value of the
    capture before the first, or 0 for a run's first capture, which the log files measure from timer
    value 0) there is one interval per capture. Timer values are integers 0..0xFFFFFFFF (Python's or
    numpy's of any width): a float or a bool raises TypeError and a value outside raises ValueError,
    since a timer value that was converted on the way would give a wrong interval."""
    values = integer_array(timers, "timer values", 0, _TIMER_MAX, np.uint32)
    if previous is not None:
        before = integer_in(previous, "previous", 0, _TIMER_MAX)
        values = np.concatenate((np.array([before], dtype=np.uint32), values))
    if values.size == 0:
        return np.zeros(0, dtype=np.int64)
    # uint32 arithmetic wraps as the timer does.
    return (values[1:] - values[:-1]).astype(np.int64)


def to_seconds(ticks: npt.ArrayLike, base: Setting = "100ns") -> npt.NDArray[np.float64]:
    """Ticks of base timer `base` as seconds (float64). Ticks are integers (TypeError for floats and
    bools, ValueError beyond int64)."""
    return integer_array(ticks, "ticks", -(2**63), 2**63 - 1, np.int64) * _tick_seconds(base)
