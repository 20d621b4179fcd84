"""pelcorio.pymeasure: ``pelcor serve`` as a PyMeasure instrument.

Imported on request only, where PyMeasure is installed (``pelcorio`` itself never imports it)::

    from pelcorio.pymeasure import PelcorServe

    counter = PelcorServe("TCPIP::127.0.0.1::5025::SOCKET", visa_library="@py")
    ch1 = counter.channel(0, 1)
    ch1.base = "1us"
    ch1.state = True
    captures = counter.fetch(0, 1)  # pelcorio.Captures, as Recorder.take gives them

The server speaks SCPI over TCP: PyVISA (with pyvisa-py, ``visa_library="@py"``) reaches it as a
raw socket resource. Channels are numbered 1..3 and settings named as in the rest of pelcorio.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any, Callable, Dict, List, Optional, SupportsIndex, Tuple

import numpy as np
import numpy.typing as npt
from pymeasure.instruments import Instrument

from .recorder import Captures
from .settings import BASE_TIMERS, EDGES, Setting, _base_timer_index, _edge_index

DIVIDERS: Tuple[int, ...] = (1, 10, 100, 1000, 10000, 100000)  # the input divider 1/N, by N

_SCPI_BASES = ("100NS", "1US", "10US", "100US", "1MS")
_SCPI_EDGES = ("RIS", "FALL")
_NOT_A_NUMBER = "9.91E+37"  # what SCPI answers for a value that does not exist
_TIMER = np.uint64(0xFFFFFFFF)
_MISSED = np.uint64(1 << 32)  # captures may be missing just before this one
_FIRST = np.uint64(1 << 33)  # the first capture after a start


def _seconds(text: str) -> float:
    return math.nan if text.strip() == _NOT_A_NUMBER else float(text)


def _named_setting(
    header: str,
    names: Tuple[str, ...],
    scpi_names: Tuple[str, ...],
    index: Callable[[Setting], int],
    doc: str,
) -> property:
    """A setting that pelcorio names (names) and SCPI spells otherwise (scpi_names), as a property
    of a CounterChannel."""

    def get(channel: CounterChannel) -> str:
        return names[scpi_names.index(channel._ask(header + "?"))]

    def put(channel: CounterChannel, value: Setting) -> None:
        channel._write(f"{header} {scpi_names[index(value)]}")

    return property(get, put, doc=doc)


@dataclass(frozen=True)
class Statistics:
    """The intervals of a channel since its start, in seconds (nan where there is no value)."""

    count: int
    mean: float
    stddev: float
    minimum: float
    maximum: float


class CounterChannel:
    """One channel of one unit behind the server. The settings are the unit's, shared by every
    client; they change only while the channel is stopped."""

    def __init__(self, instrument: PelcorServe, unit: int, channel: int) -> None:
        self.instrument = instrument
        self.unit = unit
        self.channel = channel
        self._prefix = f"UNIT{unit}:CHAN{channel}:"

    def _ask(self, command: str) -> str:
        return self.instrument.ask(self._prefix + command).strip()

    def _write(self, command: str) -> None:
        self.instrument.write(self._prefix + command)
        self.instrument.check_errors_raising()

    base = _named_setting("BASE", BASE_TIMERS, _SCPI_BASES, _base_timer_index,
                          'The base timer: "100ns", "1us", "10us", "100us" or "1ms".')

    @property
    def divider(self) -> int:
        """The input divider 1/N, as N: 1, 10, 100, 1000, 10000 or 100000."""
        return int(self._ask("DIV?"))

    @divider.setter
    def divider(self, value: int) -> None:
        if value not in DIVIDERS:
            raise ValueError(f"divider {value!r} is none of " + ", ".join(map(str, DIVIDERS)))
        self._write(f"DIV {value}")

    edge = _named_setting("EDGE", EDGES, _SCPI_EDGES, _edge_index, 'The input edge: "rising" or "falling".')

    @property
    def state(self) -> bool:
        """True while the channel runs. Setting it starts or stops the channel (a stop drains the
        unit's FIFO first)."""
        return self._ask("STAT?") == "1"

    @state.setter
    def state(self, running: bool) -> None:
        self._write("STAR" if running else "STOP")

    @property
    def interval(self) -> float:
        """The latest interval in seconds, as the panel's monitor shows it; nan before the run's
        second capture."""
        return _seconds(self._ask("INT?"))

    @property
    def statistics(self) -> Statistics:
        """Statistics of the intervals since the start."""
        count, mean, stddev, minimum, maximum = self._ask("STATISTICS?").split(",")
        return Statistics(int(count), _seconds(mean), _seconds(stddev), _seconds(minimum), _seconds(maximum))

    def fetch(self, max: Optional[int] = None) -> Captures:  # noqa: A002 (the SCPI parameter's name)
        """PelcorServe.fetch of this channel."""
        return self.instrument.fetch(self.unit, self.channel, max)


class PelcorError(Exception):
    """An error the server reported (SYSTem:ERRor?): its number and text."""

    def __init__(self, code: int, text: str) -> None:
        super().__init__(f"{code}, {text}")
        self.code = code
        self.text = text


class PelcorServe(Instrument):
    """``pelcor serve``: the PELCOR-Z units of a machine as one network instrument.

    adapter: a PyVISA resource name ("TCPIP::host::5025::SOCKET") or a PyMeasure adapter. Keyword
    arguments go to the adapter (visa_library="@py" for pyvisa-py, timeout in ms, ...); lines end
    with LF both ways unless they say otherwise."""

    def __init__(self, adapter: Any, name: str = "pelcor serve (PELCOR-Z counter units)", **kwargs: Any) -> None:
        kwargs.setdefault("read_termination", "\n")
        kwargs.setdefault("write_termination", "\n")
        super().__init__(adapter, name, includeSCPI=True, **kwargs)
        self._previous: Dict[Tuple[int, int], int] = {}  # (unit, channel): the last timer value fetched
        # (unit, channel): records of a later run, fetched but not yet returned
        self._later: Dict[Tuple[int, int], npt.NDArray[np.uint64]] = {}

    @property
    def units(self) -> List[int]:
        """The IDs of the units present."""
        answer = self.ask("UNIT:LIST?").strip()
        return [int(unit) for unit in answer.split(",")] if answer else []

    def channel(self, unit: int, channel: int) -> CounterChannel:
        """Channel 1..3 of a unit."""
        return CounterChannel(self, unit, channel)

    def reset(self) -> None:
        """*RST: stops every channel (drained) and sets every channel to 100ns, 1/1, rising."""
        self.write("*RST")
        self.check_errors_raising()

    def check_errors_raising(self) -> None:
        """Reads the server's error queue; raises PelcorError with the first error in it."""
        first = None
        for _ in range(64):  # the queue holds 32 at the most
            code, text = self.ask("SYST:ERR?").strip().split(",", 1)
            if int(code) == 0:
                break
            if first is None:
                first = PelcorError(int(code), text.strip('"'))
        if first is not None:
            raise first

    def fetch(
        self, unit: int, channel: int, max: Optional[int] = None  # noqa: A002 (the SCPI parameter's name)
    ) -> Captures:
        """The captures of the channel this connection has not fetched yet, oldest first, at most
        `max`, as pelcorio.Captures (what Recorder.take returns): one run's at the most, the rest
        coming with the next call. `previous` is 0 when the first capture is a run's first, else the
        last timer value fetched before. An overflow mark says that captures may be missing before
        that one: the unit's FIFO was full, or this connection fell more than the server's buffer
        behind. lost_at_end is not known here: the server reports it on its own standard error."""
        key = (unit, channel)
        records = self._later.pop(key, None)
        if records is None:
            records = self._block(f"UNIT{unit}:CHAN{channel}:FETC?" + ("" if max is None else f" {max}"))
        elif max is not None and len(records) > max:
            self._later[key] = records[max:]
            records = records[:max]
        starts = np.flatnonzero(records[1:] & _FIRST)
        if starts.size:  # a later run begins inside: its records wait for the next call
            cut = starts[0] + 1
            self._later[key] = np.concatenate([records[cut:], self._later.get(key, records[:0])])
            records = records[:cut]
        first_of_run = records.size > 0 and bool(records[0] & _FIRST)
        previous = 0 if first_of_run else self._previous.get(key, 0)
        timer = (records & _TIMER).astype(np.uint32)
        if timer.size:
            self._previous[key] = int(timer[-1])
        base = self.channel(unit, channel).base
        return Captures(timer, (records & _MISSED) != 0, previous, base)

    def _block(self, command: str) -> npt.NDArray[np.uint64]:
        """Sends a query that answers with an IEEE 488.2 definite-length block of little-endian
        64-bit records, and reads it (also the empty "#10", which PyVISA's block reader refuses)."""
        self.write(command)
        head = bytes(self.adapter.read_bytes(2))
        if head[:1] != b"#" or not head[1:2].isdigit() or head[1:2] == b"0":
            raise ValueError(f"{command}: no definite-length block but {head!r}")
        length = int(bytes(self.adapter.read_bytes(int(head[1:2]))))
        data = bytes(self.adapter.read_bytes(length + 1))  # the records and the line's end
        return np.frombuffer(data[:length], dtype="<u8").astype(np.uint64)
