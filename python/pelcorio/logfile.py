"""pelcorio.read_log: the log files of PelcorPanel and pelcor as numpy arrays, read by the rules of
`pelcor stats`.

dat: four header lines (when the run began, base timer, divider, edge), then one interval per line
in one of the four display forms ("0時間0分0.1000000秒", "0.1000000 s", "100.0000 ms",
"100000.0 μs"); CP932, lines ended by CR LF. The first data line is always the run's first
interval, measured from timer value 0, unless the file continues a run: `pelcor log --split` starts
each further file of a run ("run_CH1_002.dat" after "run_CH1_001.dat") with the run's four header
lines, and such a file's first line is an ordinary interval.

csv: UTF-8, the header row "index,timer,ticks,interval_s,time_s,fifo_overflow", then one row per
capture. A first row with index 1 is the run's first interval, measured from timer value 0; a file
that a split continues begins with a later index and has no such row. fifo_overflow 1 marks a
capture after a full FIFO: its interval may span lost edges.

Intervals are kept exactly, as whole tenths of a microsecond (the resolution of both formats). An
interval longer than a unit's 32-bit timer counts (at the dat file's base timer; for csv at the
coarsest, 1 ms) is refused, as `pelcor stats` refuses it.
"""

import re
from dataclasses import dataclass
from pathlib import Path
from typing import Optional

import numpy as np

from .settings import BASE_TIMERS, TICK_100NS, base_timer_index

CSV_HEADER = "index,timer,ticks,interval_s,time_s,fifo_overflow"
_TENTHS_PER_SECOND = 10_000_000
_TIMER_TICKS = 0xFFFFFFFF  # the most ticks between two captures that a unit's timer counts
_LAST_RUN_NUMBER = 32767

_DAT_FORMS = (
    # (pattern, tenths of a microsecond per unit of the whole part, decimals kept)
    (re.compile(r"^(\d+)時間(\d+)分(\d+)(?:[.,](\d{1,7}))?秒$"), None, 7),
    (re.compile(r"^(\d+)(?:[.,](\d{1,7}))? s$"), _TENTHS_PER_SECOND, 7),
    (re.compile(r"^(\d+)(?:[.,](\d{1,4}))? ms$"), 10_000, 4),
    (re.compile(r"^(\d+)(?:[.,](\d))? [μµ]s$"), 10, 1),
)


@dataclass
class LogData:
    """A log file's content.

    format: "dat" or "csv". first_100ns: the run's first interval (from timer value 0), or None
    when the file does not begin a run. continues: the earlier file of the run that a dat file
    continues, or None. intervals_100ns: every other interval in file order (int64,
    tenths of a microsecond). overflow: True for the intervals whose row is marked fifo_overflow
    (bool, aligned with intervals_100ns; a dat file marks none). timer: the csv's timer column
    (uint32, aligned with intervals_100ns), None for dat. header: the header lines as text.
    base_timer: the dat header's base timer ("100ns" .. "1ms"), None for csv. resolution_100ns:
    the file's step, one timer tick."""

    format: str
    first_100ns: Optional[int]
    intervals_100ns: np.ndarray
    overflow: np.ndarray
    timer: Optional[np.ndarray]
    header: list
    base_timer: Optional[str]
    resolution_100ns: int
    continues: Optional[Path] = None

    @property
    def first(self):
        """The run's first interval in seconds, or None."""
        return None if self.first_100ns is None else self.first_100ns / _TENTHS_PER_SECOND

    @property
    def intervals(self):
        """intervals_100ns in seconds (float64)."""
        return self.intervals_100ns / _TENTHS_PER_SECOND

    def valid_100ns(self):
        """The intervals that `pelcor stats` counts: the first left out, and the overflow rows."""
        return self.intervals_100ns[~self.overflow]


def _fraction(digits, decimals):
    return int(digits.ljust(decimals, "0")) if digits else 0


def _dat_interval(text):
    for pattern, unit, decimals in _DAT_FORMS:
        m = pattern.match(text)
        if not m:
            continue
        if unit is None:  # hours, minutes, seconds
            hours, minutes, seconds, digits = m.groups()
            if int(minutes) > 59 or int(seconds) > 59:
                return None
            whole_seconds = int(hours) * 3600 + int(minutes) * 60 + int(seconds)
            return whole_seconds * _TENTHS_PER_SECOND + _fraction(digits, decimals)
        whole, digits = m.groups()
        return int(whole) * unit + _fraction(digits, decimals) * unit // 10**decimals
    return None


def _header_lines(path):
    try:
        with open(path, "rb") as f:
            lines = [f.readline() for _ in range(4)]
    except OSError:
        return None
    return lines if all(line.endswith(b"\n") for line in lines) else None


def _earlier_file_of_the_run(path):
    """The file numbered one lower ("run_CH1_001.dat" for "run_CH1_002.dat") when it holds the same
    four header lines: then `path` continues that run. None otherwise."""
    stem, _, digits = path.stem.rpartition("_")
    if path.suffix != ".dat" or not stem or not digits.isdigit() or len(digits) > 5:
        return None
    seq = int(digits)
    if seq < 2 or seq > _LAST_RUN_NUMBER or f"{seq:03d}" != digits:
        return None
    earlier = path.with_name(f"{stem}_{seq - 1:03d}.dat")
    own = _header_lines(path)
    return earlier if own is not None and _header_lines(earlier) == own else None


def _read_dat(path, lines):
    if len(lines) < 4:
        raise ValueError(f"{path}: a dat file has four header lines")
    base = None
    label = "基準タイマー = "
    if lines[1].startswith(label):
        try:
            base = BASE_TIMERS[base_timer_index(lines[1][len(label):])]
        except ValueError:
            base = None
    if base is None:
        raise ValueError(f"{path}:2: not a dat header: line 2 names no base timer (\"基準タイマー = 100ns\")")
    if not lines[2].startswith("分周器 = "):
        raise ValueError(f"{path}:3: not a dat header: line 3 names no divider (\"分周器 = 1/1\")")
    if not lines[3].startswith("入力エッジ = "):
        raise ValueError(f"{path}:4: not a dat header: line 4 names no edge (\"入力エッジ = ...\")")
    longest = _TIMER_TICKS * TICK_100NS[BASE_TIMERS.index(base)]
    values = []
    for number, text in enumerate(lines[4:], start=5):
        value = _dat_interval(text)
        if value is None:
            raise ValueError(f"{path}:{number}: not an interval in any of the four forms")
        if value > longest:
            raise ValueError(f"{path}:{number}: an interval longer than the unit's timer counts at {base}")
        values.append(value)
    continues = _earlier_file_of_the_run(path)
    first = None
    if values and continues is None:
        first, values = values[0], values[1:]
    intervals = np.array(values, dtype=np.int64)
    return LogData(
        format="dat",
        first_100ns=first,
        intervals_100ns=intervals,
        overflow=np.zeros(len(intervals), dtype=bool),
        timer=None,
        header=lines[:4],
        base_timer=base,
        resolution_100ns=TICK_100NS[BASE_TIMERS.index(base)],
        continues=continues,
    )


_CSV_ROW = re.compile(r"^(\d{1,19}),(\d+),(\d+),(\d{1,11})(?:\.(\d{1,7}))?,(\d+(?:\.\d+)?),([01])$")


def _read_csv(path, lines):
    indexes, timers, intervals, flags = [], [], [], []
    most_decimals = 0
    for number, text in enumerate(lines[1:], start=2):
        m = _CSV_ROW.match(text)
        if not m:
            raise ValueError(f"{path}:{number}: not a row of {CSV_HEADER}")
        index, timer, _ticks, whole, digits, _time, flag = m.groups()
        most_decimals = max(most_decimals, len(digits or ""))
        interval = int(whole) * _TENTHS_PER_SECOND + _fraction(digits, 7)
        if interval > _TIMER_TICKS * TICK_100NS[-1]:
            raise ValueError(f"{path}:{number}: an interval longer than a unit measures")
        indexes.append(int(index))
        timers.append(int(timer))
        intervals.append(interval)
        flags.append(flag == "1")
    first = None
    if indexes and indexes[0] == 1:
        first = intervals[0]
        timers, intervals, flags = timers[1:], intervals[1:], flags[1:]
    return LogData(
        format="csv",
        first_100ns=first,
        intervals_100ns=np.array(intervals, dtype=np.int64),
        overflow=np.array(flags, dtype=bool),
        timer=np.array(timers, dtype=np.uint32),
        header=lines[:1],
        base_timer=None,
        resolution_100ns=10 ** (7 - most_decimals),
    )


def read_log(path):
    """Reads a dat or csv log file whole into a LogData; raises ValueError naming the file (and the
    line) when it is neither, OSError when it cannot be read."""
    path = Path(path)
    data = path.read_bytes()
    if not data:
        raise ValueError(f"{path}: the file is empty")
    csv = data.startswith(b"index,")
    text = data.decode("utf-8" if csv else "cp932")
    lines = text.split("\n")
    if lines[-1] == "":
        lines.pop()
    lines = [line[:-1] if line.endswith("\r") else line for line in lines]
    if csv:
        if lines[0] != CSV_HEADER:
            raise ValueError(f"{path}:1: not a pelcor csv header (expected \"{CSV_HEADER}\")")
        return _read_csv(path, lines)
    return _read_dat(path, lines)
