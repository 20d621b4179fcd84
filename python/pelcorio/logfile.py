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

Files are read as `pelcor stats` reads them: only regular files (a FIFO would keep the reader
waiting for a writer, a device may never end), in blocks, so that the memory taken is the arrays
returned plus a working set of a block and a batch of rows, whatever the file's size.
"""

from __future__ import annotations

import json
import os
import re
import stat
from dataclasses import dataclass
from pathlib import Path
from typing import Any, BinaryIO, Dict, Iterator, List, Optional, Pattern, Tuple, Union

import numpy as np
import numpy.typing as npt

from .settings import BASE_TIMERS, TICK_100NS, _base_timer_index

CSV_HEADER = "index,timer,ticks,interval_s,time_s,fifo_overflow"
_TENTHS_PER_SECOND = 10_000_000
_TIMER_TICKS = 0xFFFFFFFF  # the most ticks between two captures that a unit's timer counts
_LAST_RUN_NUMBER = 32767
_BLOCK = 1 << 20  # bytes read at a time
_LONGEST_LINE = 4096  # bytes; far beyond any log line, so a longer one is no log file's (a binary file)
_BATCH = 16384  # rows parsed into Python values before they move into the arrays

_DAT_FORMS: Tuple[Tuple[Pattern[str], Optional[int], int], ...] = (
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
    the file's step, one timer tick. meta: the file's sidecar (`<stem>.json` beside it, which
    `pelcor log` writes) as a dict, or None when it has none."""

    format: str
    first_100ns: Optional[int]
    intervals_100ns: npt.NDArray[np.int64]
    overflow: npt.NDArray[np.bool_]
    timer: Optional[npt.NDArray[np.uint32]]
    header: List[str]
    base_timer: Optional[str]
    resolution_100ns: int
    continues: Optional[Path] = None
    meta: Optional[Dict[str, Any]] = None

    @property
    def first(self) -> Optional[float]:
        """The run's first interval in seconds, or None."""
        return None if self.first_100ns is None else self.first_100ns / _TENTHS_PER_SECOND

    @property
    def intervals(self) -> npt.NDArray[np.float64]:
        """intervals_100ns in seconds (float64)."""
        return self.intervals_100ns / _TENTHS_PER_SECOND

    def valid_100ns(self) -> npt.NDArray[np.int64]:
        """The intervals that `pelcor stats` counts: the first left out, and the overflow rows."""
        return self.intervals_100ns[~self.overflow]


def _fraction(digits: Optional[str], decimals: int) -> int:
    return int(digits.ljust(decimals, "0")) if digits else 0


def _dat_interval(text: str) -> Optional[int]:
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


def _open_regular(path: Path) -> BinaryIO:
    """The file opened for reading in binary, when it is a regular file; a FIFO, a device or a
    folder raises ValueError. Opened without waiting: a FIFO's open would wait for a writer."""
    fd = os.open(path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_BINARY", 0))
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise ValueError(f"{path}: not a regular file (a pipe, FIFO, device or folder is not read)")
        file = os.fdopen(fd, "rb")
    except BaseException:
        os.close(fd)
        raise
    return file


def _count_lines(file: BinaryIO) -> int:
    """The lines from where the file stands to its end (an unended last one included); leaves it
    where it was."""
    start = file.tell()
    count, last = 0, b"\n"
    while True:
        block = file.read(_BLOCK)
        if not block:
            break
        count += block.count(b"\n")
        last = block[-1:]
    file.seek(start)
    return count + (last != b"\n")


def _decoded(data: bytes, path: Path, encoding: str, number: int) -> str:
    try:
        return data.decode(encoding)
    except UnicodeDecodeError as error:
        line = number + data.count(b"\n", 0, error.start) + 1
        raise ValueError(f"{path}:{line}: not {encoding.upper()} text") from None


def _lines(file: BinaryIO, path: Path, encoding: str) -> Iterator[Tuple[int, str]]:
    """(line number, text) for each line of the file, decoded, its LF or CR LF taken off. Read a
    block at a time; a line longer than _LONGEST_LINE is refused rather than gathered."""
    number, rest = 0, b""
    while True:
        block = file.read(_BLOCK)
        if not block:
            break
        cut = block.rfind(b"\n") + 1
        if cut == 0:
            rest += block
            if len(rest) > _LONGEST_LINE:
                raise ValueError(f"{path}:{number + 1}: a line of more than {_LONGEST_LINE} bytes, no log line")
            continue
        text = _decoded(rest + block[:cut], path, encoding, number)
        rest = block[cut:]
        for line in text.split("\n")[:-1]:
            number += 1
            yield number, line[:-1] if line.endswith("\r") else line
    if rest:
        if len(rest) > _LONGEST_LINE:
            raise ValueError(f"{path}:{number + 1}: a line of more than {_LONGEST_LINE} bytes, no log line")
        line = _decoded(rest, path, encoding, number)
        yield number + 1, line[:-1] if line.endswith("\r") else line


class _Column:
    """A numpy array filled a batch of Python values at a time. Sized once to the file's line count;
    grown only when the file grew after it was counted, and cut to its rows at the end (in place)."""

    def __init__(self, capacity: int, dtype: npt.DTypeLike) -> None:
        self.array = np.empty(capacity, dtype=dtype)
        self.size = 0
        self.batch: List[Union[int, bool]] = []

    def flush(self) -> None:
        n = len(self.batch)
        if self.size + n > len(self.array):
            self.array.resize(max(2 * len(self.array), self.size + n), refcheck=False)
        self.array[self.size : self.size + n] = self.batch
        self.size += n
        self.batch.clear()

    def done(self) -> npt.NDArray[Any]:
        self.flush()
        self.array.resize(self.size, refcheck=False)
        return self.array


def _header_lines(path: Path) -> Optional[List[bytes]]:
    try:
        with _open_regular(path) as f:
            lines = [f.readline(_LONGEST_LINE) for _ in range(4)]
    except (OSError, ValueError):
        return None
    return lines if all(line.endswith(b"\n") for line in lines) else None


def _earlier_file_of_the_run(path: Path) -> Optional[Path]:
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


def _read_dat(path: Path, file: BinaryIO, capacity: int) -> LogData:
    lines = _lines(file, path, "cp932")
    header = [text for _, (_, text) in zip(range(4), lines)]
    if len(header) < 4:
        raise ValueError(f"{path}:{len(header) + 1}: a dat file has four header lines")
    base = None
    label = "基準タイマー = "
    if header[1].startswith(label):
        try:
            base = BASE_TIMERS[_base_timer_index(header[1][len(label):])]
        except ValueError:
            base = None
    if base is None:
        raise ValueError(f"{path}:2: not a dat header: line 2 names no base timer (\"基準タイマー = 100ns\")")
    if not header[2].startswith("分周器 = "):
        raise ValueError(f"{path}:3: not a dat header: line 3 names no divider (\"分周器 = 1/1\")")
    if not header[3].startswith("入力エッジ = "):
        raise ValueError(f"{path}:4: not a dat header: line 4 names no edge (\"入力エッジ = ...\")")
    longest = _TIMER_TICKS * TICK_100NS[BASE_TIMERS.index(base)]
    continues = _earlier_file_of_the_run(path)
    first = None
    intervals = _Column(capacity, np.int64)
    batch = intervals.batch
    for number, text in lines:
        value = _dat_interval(text)
        if value is None:
            raise ValueError(f"{path}:{number}: not an interval in any of the four forms")
        if value > longest:
            raise ValueError(f"{path}:{number}: an interval longer than the unit's timer counts at {base}")
        if number == 5 and continues is None:
            first = value
            continue
        batch.append(value)
        if len(batch) >= _BATCH:
            intervals.flush()
    values = intervals.done()
    return LogData(
        format="dat",
        first_100ns=first,
        intervals_100ns=values,
        overflow=np.zeros(len(values), dtype=bool),
        timer=None,
        header=header,
        base_timer=base,
        resolution_100ns=TICK_100NS[BASE_TIMERS.index(base)],
        continues=continues,
    )


_CSV_ROW = re.compile(r"^(\d{1,19}),(\d+),(\d+),(\d{1,11})(?:\.(\d{1,7}))?,(\d+(?:\.\d+)?),([01])$")


def _read_csv(path: Path, file: BinaryIO, capacity: int) -> LogData:
    lines = _lines(file, path, "utf-8")
    header = [text for _, (_, text) in zip(range(1), lines)]
    if header != [CSV_HEADER]:
        raise ValueError(f"{path}:1: not a pelcor csv header (expected \"{CSV_HEADER}\")")
    timers, intervals, flags = _Column(capacity, np.uint32), _Column(capacity, np.int64), _Column(capacity, bool)
    most_decimals = 0
    first = None
    longest = _TIMER_TICKS * TICK_100NS[-1]
    for number, text in lines:
        m = _CSV_ROW.match(text)
        if not m:
            raise ValueError(f"{path}:{number}: not a row of {CSV_HEADER}")
        index, timer, _ticks, whole, digits, _time, flag = m.groups()
        most_decimals = max(most_decimals, len(digits or ""))
        interval = int(whole) * _TENTHS_PER_SECOND + _fraction(digits, 7)
        if interval > longest:
            raise ValueError(f"{path}:{number}: an interval longer than a unit measures")
        timer = int(timer)
        if timer > _TIMER_TICKS:
            raise ValueError(f"{path}:{number}: a timer value beyond the unit's 32 bits")
        if number == 2 and int(index) == 1:  # the run's first row, measured from timer value 0
            first = interval
            continue
        timers.batch.append(timer)
        intervals.batch.append(interval)
        flags.batch.append(flag == "1")
        if len(timers.batch) >= _BATCH:
            for column in (timers, intervals, flags):
                column.flush()
    return LogData(
        format="csv",
        first_100ns=first,
        intervals_100ns=intervals.done(),
        overflow=flags.done(),
        timer=timers.done(),
        header=header,
        base_timer=None,
        resolution_100ns=10 ** (7 - most_decimals),
    )


def read_log(path: Union[str, os.PathLike[str]]) -> LogData:
    """Reads a dat or csv log file into a LogData. Raises ValueError naming the file, and the line
    where there is one, when it is neither (a binary file included) or not a regular file (a pipe,
    FIFO, device or folder, which `pelcor stats` refuses too); OSError when it cannot be read."""
    path = Path(path)
    with _open_regular(path) as file:
        start = file.read(len("index,"))
        if not start:
            raise ValueError(f"{path}: the file is empty")
        file.seek(0)
        capacity = _count_lines(file)
        if start == b"index,":
            data = _read_csv(path, file, capacity)
        else:
            data = _read_dat(path, file, capacity)
    data.meta = _read_sidecar(path)
    return data


_SIDECAR_LIMIT = 1 << 20  # bytes; a sidecar is a few hundred


def _read_sidecar(path: Path) -> Optional[Dict[str, Any]]:
    """The sidecar beside a log file, or None when there is none. ValueError naming it when it is
    no JSON object."""
    sidecar = path.with_suffix(".json")
    try:
        with _open_regular(sidecar) as file:
            text = file.read(_SIDECAR_LIMIT + 1)
    except FileNotFoundError:
        return None
    if len(text) > _SIDECAR_LIMIT:
        raise ValueError(f"{sidecar}: larger than a sidecar can be ({_SIDECAR_LIMIT} bytes)")
    try:
        meta = json.loads(text.decode("utf-8"))
    except (UnicodeDecodeError, json.JSONDecodeError) as e:
        raise ValueError(f"{sidecar}: not a sidecar: {e}") from None
    if not isinstance(meta, dict):
        raise ValueError(f"{sidecar}: not a sidecar: no JSON object")
    return meta
