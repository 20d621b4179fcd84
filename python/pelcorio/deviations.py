"""pelcorio.deviation: the stability of capture times read as phase data, by the rules of
`pelcor stats --adev/--mdev/--tdev/--hdev` and the statistics window.

For capture times x(0) ... x(N-1) at octave taus tau = m tau0, m = 1, 2, 4, ... up to 2**20 while
at least 10 terms are kept, with d(i) = x(i+2m) - 2 x(i+m) + x(i):

- "adev", the overlapping Allan deviation: sigma^2 = sum_{i=0}^{N-2m-1} d(i)^2 / (2 tau^2 (N - 2m))
- "mdev", the modified Allan deviation:
  mod sigma^2 = sum_{j=0}^{N-3m} (sum_{i=j}^{j+m-1} d(i))^2 / (2 m^2 tau^2 (N - 3m + 1))
- "tdev", the time deviation, in seconds: sigma_x = tau / sqrt(3) mod sigma
- "hdev", the overlapping Hadamard deviation:
  sigma_H^2 = sum_{i=0}^{N-3m-1} (x(i+3m) - 3 x(i+2m) + 3 x(i+m) - x(i))^2 / (6 tau^2 (N - 3m))

tau0 is the mean interval. A capture marked in `overflow` follows a gap (captures may have been
lost before it): a term whose first and last times are x(a) and x(b) spans the gap of capture k
when a < k <= b and is left out, the denominators counting the terms kept; tau0 is then the mean
of the intervals that end at no gap.

The terms are exact integers (numpy int64); their squares are summed in float64.
"""

from __future__ import annotations

from typing import NamedTuple, Optional, Union

import numpy as np
import numpy.typing as npt

from ._arguments import integer_array
from .settings import Setting, _tick_seconds

KINDS = ("adev", "mdev", "tdev", "hdev")
MAX_OCTAVE = 20  # m up to 2**20, as `pelcor stats`
MIN_TERMS = 10
_TIME_LIMIT = 2**60  # times within +-2**60: every difference of up to four of them fits int64


class Deviation(NamedTuple):
    """One point per tau: taus in seconds (float64), values (float64; seconds for "tdev"), terms
    kept (int64)."""

    taus: npt.NDArray[np.float64]
    values: npt.NDArray[np.float64]
    terms: npt.NDArray[np.int64]


def _exact_cumsum(values: npt.NDArray[np.int64]) -> Union[npt.NDArray[np.int64], npt.NDArray[np.object_]]:
    """The running sums of int64 `values` with a 0 before them, in int64 when no sum can pass
    2**62, else exact in Python integers (then as an object array)."""
    if float(np.abs(values).astype(np.float64).sum()) < 2.0**62:
        return np.concatenate((np.zeros(1, dtype=np.int64), np.cumsum(values)))
    return np.concatenate(([0], np.cumsum(values.astype(object))))


def deviation(
    times_ticks: npt.ArrayLike, base: Setting, kind: str = "adev", overflow: Optional[npt.ArrayLike] = None
) -> Deviation:
    """The deviation `kind` ("adev", "mdev", "tdev" or "hdev") of the capture times `times_ticks`
    (integers in ticks of base timer `base`, "100ns" .. "1ms" or its index, never decreasing),
    as a Deviation (taus, values, terms), empty when no tau has 10 terms or no time passed.

    `overflow`: True for each capture that follows a gap (aligned with the times; a mark on the
    first time means nothing), or None for a run without gaps. From a log file:

        data = pelcorio.read_log(path)
        times = np.concatenate(([0], np.cumsum(data.intervals_100ns)))
        gaps = np.concatenate(([False], data.overflow))
        taus, values, terms = pelcorio.deviation(times, "100ns", "mdev", gaps)
    """
    if kind not in KINDS:
        raise ValueError(f"kind {kind!r} is none of " + ", ".join(KINDS))
    seconds_per_tick = _tick_seconds(base)
    x = integer_array(times_ticks, "capture times", -_TIME_LIMIT, _TIME_LIMIT, np.int64).ravel()
    n = x.size
    if overflow is None:
        gap = np.zeros(n, dtype=bool)
    else:
        gap = np.asarray(overflow)
        if gap.dtype != bool or gap.shape != (n,):
            raise ValueError(f"overflow must be {n} bools, one per capture time, not {gap.dtype} of shape {gap.shape}")
        gap = gap.copy()
    empty = Deviation(np.zeros(0), np.zeros(0), np.zeros(0, dtype=np.int64))
    if n < 2:
        return empty
    steps = np.diff(x)
    if (steps < 0).any():
        place = int(np.argmax(steps < 0)) + 1
        raise ValueError(f"capture times must never decrease: {x[place]} at index {place} after {x[place - 1]}")
    gap[0] = False
    gaps_up_to = np.cumsum(gap)  # gaps at 1 .. k
    kept_steps = steps[~gap[1:]]
    if kept_steps.size == 0 or kept_steps.sum() <= 0:
        return empty
    tau0 = int(kept_steps.sum()) / kept_steps.size

    taus, values, terms = [], [], []
    for k in range(MAX_OCTAVE + 1):
        m = 1 << k
        if kind == "adev":
            span = 2 * m  # a term's last time after its first
            count = n - span
            if count < MIN_TERMS:
                break
            term = x[2 * m :] - 2 * x[m : n - m] + x[: n - 2 * m]
            divisor = 2.0
        elif kind == "hdev":
            span = 3 * m
            count = n - span
            if count < MIN_TERMS:
                break
            term = x[3 * m :] - 3 * x[2 * m : n - m] + 3 * x[m : n - 2 * m] - x[: n - 3 * m]
            divisor = 6.0
        else:
            span = 3 * m - 1
            count = n - span
            if count < MIN_TERMS:
                break
            second = x[2 * m :] - 2 * x[m : n - m] + x[: n - 2 * m]
            running = _exact_cumsum(second)
            term = running[m:] - running[: running.size - m]  # sums of m second differences
            divisor = 2.0 * m * m
        keep = gaps_up_to[span:] == gaps_up_to[:count]
        kept = int(keep.sum())
        if kept < MIN_TERMS:
            break
        squares = np.asarray(term[keep], dtype=np.float64) ** 2
        tau = m * tau0
        value = float(np.sqrt(squares.sum() / (divisor * tau * tau * kept)))
        tau_seconds = tau * seconds_per_tick
        if kind == "tdev":
            value *= tau_seconds / np.sqrt(3.0)
        taus.append(tau_seconds)
        values.append(value)
        terms.append(kept)
    return Deviation(np.array(taus, dtype=np.float64), np.array(values, dtype=np.float64),
                     np.array(terms, dtype=np.int64))
