"""pelcorio.Recorder: recording without loss through the acquisition engine's C face."""

from __future__ import annotations

import ctypes
import threading
import warnings
import weakref
from dataclasses import dataclass
from datetime import datetime, timedelta, timezone
from types import TracebackType
from typing import Any, Dict, List, Literal, Optional, SupportsIndex, Tuple, Type, Union

import numpy as np
import numpy.typing as npt

from . import _library
from ._arguments import integer, integer_in
from .intervals import interval_ticks, to_seconds
from .lowlevel import OutOfRange, PelcorError, Result, _check, _unit_arg
from .settings import BASE_TIMERS, Setting, _base_timer_index, _divider_index, _edge_index

LIBRARY = "pelcor_recorder"
CHANNELS = (1, 2, 3)  # as PelcorPanel and pelcor number them
UNITS = (0, 1, 2, 3)  # the unit IDs whose channels can be recorded
_INT32_MAX = 2**31 - 1  # the C face counts captures in int32


class _Status(ctypes.Structure):
    _fields_ = [
        ("captures", ctypes.c_uint64),
        ("overflow_marks", ctypes.c_uint64),
        ("fifo_full_visits", ctypes.c_uint64),
        ("queue_dropped", ctypes.c_uint64),
        ("queued", ctypes.c_uint64),
        ("acquiring", ctypes.c_int32),
        ("fifo_count", ctypes.c_int32),
        ("error", ctypes.c_int32),
        ("drain_error", ctypes.c_int32),
        ("lost_at_end", ctypes.c_int32),
        ("scheduling", ctypes.c_int32),
        ("start_utc_ns", ctypes.c_int64),
        ("start_uncertainty_ns", ctypes.c_int64),
        ("longest_gap_ns", ctypes.c_uint64),
        ("longest_full_gap_ns", ctypes.c_uint64),
    ]


@dataclass(frozen=True)
class ChannelStatus:
    """A channel's figures since its latest start (see pelcor_recorder.h)."""

    acquiring: bool
    fifo_count: int
    error: Union[Result, int]
    drain_error: Union[Result, int]
    captures: int
    overflow_marks: int
    fifo_full_visits: int
    queue_dropped: int
    queued: int
    lost_at_end: bool = False
    start_utc_ns: int = 0
    start_uncertainty_ns: int = 0
    # The scheduling of the engine's thread that visits the channel: "real-time" or "normal" (see
    # "Real-time scheduling" in the user guide for how to get real-time).
    scheduling: str = "normal"
    # The longest time between two visits of the channel (the start counts as the first) and the
    # longest before a visit that took a whole FIFO, in nanoseconds: a full FIFO after a gap far
    # longer than 512 captures last at the input's rate was a stall of the host.
    longest_gap_ns: int = 0
    longest_full_gap_ns: int = 0


@dataclass(frozen=True)
class Captures:
    """What one take moved out of a channel's queue.

    timer: the timer values (uint32), oldest first. overflow: True where captures may be missing
    right before that capture (bool). previous: the timer value of the capture before the first one
    here, 0 for the first take after a start (the run's first interval is measured from timer value
    0, as in the log files). base: the channel's base timer. lost_at_end: True when the channel's
    acquisition has ended (a stop, a failure) with captures lost after the last one it kept, and
    this take left its queue empty: no later capture comes to carry their overflow mark, so
    overflow.sum() alone does not show them."""

    timer: npt.NDArray[np.uint32]
    overflow: npt.NDArray[np.bool_]
    previous: int
    base: str
    lost_at_end: bool = False

    def __len__(self) -> int:
        return len(self.timer)

    def ticks(self) -> npt.NDArray[np.int64]:
        """One exact interval per capture, in ticks (int64). An interval whose capture carries the
        overflow mark may span lost captures: leave those out with ticks()[~overflow]."""
        return interval_ticks(self.timer, self.previous)

    def seconds(self) -> npt.NDArray[np.float64]:
        """ticks() in seconds (float64)."""
        return to_seconds(self.ticks(), self.base)


def _bind() -> ctypes.CDLL:
    i16, i8, i32 = ctypes.c_int16, ctypes.c_int8, ctypes.c_int32
    signatures: Dict[str, Tuple[Any, List[Any]]] = {
        "PelcorRec_Open": (i16, [i32]),
        "PelcorRec_Close": (None, []),
        "PelcorRec_Units": (i16, [ctypes.POINTER(ctypes.c_uint16)]),
        "PelcorRec_Start": (i16, [i16, i8, i8, i8, i8]),
        "PelcorRec_Stop": (i16, [i16, i8]),
        "PelcorRec_Take": (
            i16,
            [i16, i8, ctypes.c_void_p, ctypes.c_void_p, i32, ctypes.POINTER(i32)],
        ),
        "PelcorRec_Status": (i16, [i16, i8, ctypes.POINTER(_Status)]),
    }
    return _library.bind(LIBRARY, signatures)


def _channel_index(channel: SupportsIndex) -> int:
    number = integer(channel, "channel")
    if number not in CHANNELS:
        raise OutOfRange(Result.BAD_PARAMETER, f"channel {number} (1..3)")
    return number - 1


def _close_dropped(lib: ctypes.CDLL, queue_capacity: int) -> None:
    # A recorder's finaliser: the engine it left open would hold every unit's channels and refuse
    # the next open, so it is closed here, with the warning Python gives for an unclosed file.
    warnings.warn(
        f"unclosed pelcorio.Recorder (queue_capacity {queue_capacity}); its engine is closed now",
        ResourceWarning,
    )
    lib.PelcorRec_Close()


class Recorder:
    """Records channels of up to four units without loss; one open per process.

    with pelcorio.Recorder() as rec:
        rec.start(0, 1, base="1us")
        ...
        captures = rec.take(0, 1)

    Channels are numbered 1..3 (Ch1..Ch3), as PelcorPanel and pelcor number them. The engine's
    threads read the units meanwhile; take() only moves what they gathered and never waits. Take
    often enough that a channel's queue (queue_capacity captures, by default the engine's
    PELCOR_REC_QUEUE_DEFAULT) does not fill: what finds it full is dropped, and the next capture
    kept carries the overflow mark.

    The recorder whose open() succeeded owns the engine until its close(): only it closes the
    engine, and a recorder that is not open (never opened, closed, or refused with REC_ALREADY_OPEN
    because another one is open) raises REC_NOT_OPEN for every call and leaves the other's engine
    alone on close(). An open recorder dropped without close() is closed by its finaliser (also at
    the interpreter's exit) with a ResourceWarning, as Python's files are.

    Every call may come from any thread. A failing result is raised as PelcorError. Arguments:
    integers may be Python's or numpy's; an argument of the wrong kind (a float, a bool, text where
    an integer goes) raises TypeError; a value out of range raises ValueError, for unit IDs and
    channels as OutOfRange, the PelcorError with BAD_UNIT_ID or BAD_PARAMETER that is also a
    ValueError.
    """

    def __init__(self, queue_capacity: SupportsIndex = 0, chunk: SupportsIndex = 65536) -> None:
        """queue_capacity: captures per channel queue, 0 for the engine's default. chunk: the
        captures one call to the engine moves at most (the size of the buffers a take reuses)."""
        self._queue_capacity = integer_in(queue_capacity, "queue_capacity", 0, _INT32_MAX)
        chunk = integer_in(chunk, "chunk", 1, _INT32_MAX)
        self._lib = _bind()
        self._timer = np.empty(chunk, dtype=np.uint32)
        self._overflow = np.empty(chunk, dtype=np.uint8)
        self._taken = ctypes.c_int32(0)
        self._buffers = threading.Lock()  # the arrays above serve one take at a time
        self._previous: Dict[Tuple[int, int], int] = {}  # (unit, channel): last timer value taken
        self._base: Dict[Tuple[int, int], str] = {}
        self._ownership = threading.Lock()  # open() and close() of this recorder, one at a time
        # While this recorder owns the open engine: closes it when dropped.
        self._finalizer: Optional[weakref.finalize] = None

    def open(self) -> Recorder:
        """Opens the engine and makes this recorder its owner. REC_ALREADY_OPEN while any recorder
        (this one too) has it open."""
        with self._ownership:
            _check(self._lib.PelcorRec_Open(self._queue_capacity), "PelcorRec_Open")
            self._finalizer = weakref.finalize(self, _close_dropped, self._lib, self._queue_capacity)
        return self

    def close(self) -> None:
        """Stops every channel still running (what it held is lost) and closes the engine, when this
        recorder opened it; does nothing otherwise."""
        with self._ownership:
            finalizer, self._finalizer = self._finalizer, None
            if finalizer is not None and finalizer.detach() is not None:
                self._lib.PelcorRec_Close()

    def _owning(self, function: str) -> None:
        if self._finalizer is None:
            raise PelcorError(Result.REC_NOT_OPEN, function)

    def __enter__(self) -> Recorder:
        return self.open()

    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> Literal[False]:
        self.close()
        return False

    def units(self) -> List[int]:
        """The IDs (0..15) of the units present, ascending."""
        self._owning("PelcorRec_Units")
        present = ctypes.c_uint16(0)
        _check(self._lib.PelcorRec_Units(ctypes.byref(present)), "PelcorRec_Units")
        return [i for i in range(16) if present.value >> i & 1]

    def start(
        self,
        unit: SupportsIndex,
        channel: SupportsIndex,
        base: Setting = "100ns",
        divider: Setting = "1/1",
        edge: Setting = "rising",
    ) -> None:
        """Empties the channel's queue and starts it. base "100ns" .. "1ms", divider "1/1" ..
        "1/100000", edge "rising" or "falling" (or their indexes)."""
        u, c = _unit_arg(unit), _channel_index(channel)
        b, d, e = _base_timer_index(base), _divider_index(divider), _edge_index(edge)
        self._owning("PelcorRec_Start")
        _check(self._lib.PelcorRec_Start(u, c, e, d, b), "PelcorRec_Start")
        self._previous[(u, c)] = 0
        self._base[(u, c)] = BASE_TIMERS[b]

    def stop(self, unit: SupportsIndex, channel: SupportsIndex) -> None:
        """Stops the channel; what its FIFO still held is then in the queue, for take()."""
        u, c = _unit_arg(unit), _channel_index(channel)
        self._owning("PelcorRec_Stop")
        _check(self._lib.PelcorRec_Stop(u, c), "PelcorRec_Stop")

    def take(self, unit: SupportsIndex, channel: SupportsIndex, room: Optional[SupportsIndex] = None) -> Captures:
        """Moves what the channel's queue holds (at most `room` captures, an integer from 0) out as
        Captures. Never waits. When a failure has ended the channel (NO_UNIT for a pulled unit,
        USB_ERROR), the captures made before it are still returned, and the take that finds nothing
        more raises it."""
        u, c = _unit_arg(unit), _channel_index(channel)
        left = None if room is None else integer_in(room, "room", 0, 2**63 - 1)
        self._owning("PelcorRec_Take")
        with self._buffers:
            return self._take(u, c, left)

    def _take(self, u: int, c: int, left: Optional[int]) -> Captures:
        # Read first: once the channel has ended nothing more is queued, so a take that empties the
        # queue afterwards has its last captures.
        ended_with_loss = self._status(u, c).lost_at_end
        timers: List[npt.NDArray[np.uint32]] = []
        marks: List[npt.NDArray[np.bool_]] = []
        emptied = False
        while left is None or left > 0:
            want = len(self._timer) if left is None else min(left, len(self._timer))
            code = self._lib.PelcorRec_Take(
                u,
                c,
                self._timer.ctypes.data,
                self._overflow.ctypes.data,
                want,
                ctypes.byref(self._taken),
            )
            refused = code in (Result.REC_NOT_OPEN, Result.BAD_UNIT_ID, Result.BAD_PARAMETER)
            n = 0 if refused else self._taken.value
            if code != Result.OK and (n == 0 and not timers):
                raise PelcorError(code, "PelcorRec_Take")
            timers.append(self._timer[:n].copy())
            marks.append(self._overflow[:n].astype(bool))
            if left is not None:
                left -= n
            if n < want or code != Result.OK:
                emptied = True
                break
        if len(timers) == 1:
            timer, overflow = timers[0], marks[0]
        else:  # none (room 0) or several chunks
            timer = np.concatenate(timers) if timers else np.zeros(0, dtype=np.uint32)
            overflow = np.concatenate(marks) if marks else np.zeros(0, dtype=bool)
        key = (u, c)
        previous = self._previous.get(key, 0)
        if len(timer):
            self._previous[key] = int(timer[-1])
        return Captures(
            timer,
            overflow,
            previous,
            self._base.get(key, BASE_TIMERS[0]),
            lost_at_end=ended_with_loss and emptied,
        )

    def status(self, unit: SupportsIndex, channel: SupportsIndex) -> ChannelStatus:
        """The channel's ChannelStatus."""
        u, c = _unit_arg(unit), _channel_index(channel)
        self._owning("PelcorRec_Status")
        return self._status(u, c)

    def _status(self, u: int, c: int) -> ChannelStatus:
        s = _Status()
        _check(self._lib.PelcorRec_Status(u, c, ctypes.byref(s)), "PelcorRec_Status")

        def result(code: int) -> Union[Result, int]:
            try:
                return Result(code)
            except ValueError:
                return code

        return ChannelStatus(
            acquiring=bool(s.acquiring),
            fifo_count=s.fifo_count,
            error=result(s.error),
            drain_error=result(s.drain_error),
            captures=s.captures,
            overflow_marks=s.overflow_marks,
            fifo_full_visits=s.fifo_full_visits,
            queue_dropped=s.queue_dropped,
            queued=s.queued,
            lost_at_end=bool(s.lost_at_end),
            start_utc_ns=s.start_utc_ns,
            start_uncertainty_ns=s.start_uncertainty_ns,
            scheduling="real-time" if s.scheduling == 1 else "normal",
            longest_gap_ns=s.longest_gap_ns,
            longest_full_gap_ns=s.longest_full_gap_ns,
        )

    def started(self, unit: SupportsIndex, channel: SupportsIndex) -> Optional[Tuple[datetime, float]]:
        """When the channel's latest start command set its timer to 0, on the host's UTC clock: a
        timezone-aware datetime (to the microsecond) and the uncertainty in seconds (the command's
        round trip; the start lies within half of it either side). None before the first start.
        A capture's UTC time is this plus its timer value, unwrapped, times the base timer."""
        status = self.status(unit, channel)
        if status.start_utc_ns == 0:
            return None
        seconds, nanoseconds = divmod(status.start_utc_ns, 1_000_000_000)
        when = datetime.fromtimestamp(seconds, timezone.utc) + timedelta(microseconds=nanoseconds // 1000)
        return when, status.start_uncertainty_ns / 1e9
