"""PELCORIO's seven functions, one Python function each, with its result codes.

Unit IDs and channels are the library's: channels 0..2 (Ch1..Ch3), the channel functions for units
0..3, edge 0 rising / 1 falling, divider index 0..5 (1/1 .. 1/100000), base timer index 0..4
(100 ns .. 1 ms). A result other than PELCOR_OK is raised as the PelcorError subclass of its code
(NoUnit, UsbError, ...; BadUnitId and BadParameter are OutOfRange, also a ValueError); an argument
that is not an integer (Python's or numpy's; bools are refused) raises TypeError before the call.
The library's thread rules hold: calls for one unit must not overlap, and no channel function may be
called while a pelcorio.Recorder is open (its engine owns them then).
"""

from __future__ import annotations

import ctypes
import functools
from collections.abc import Mapping
from enum import IntEnum
from typing import TYPE_CHECKING, Dict, Iterator, Optional, SupportsIndex, Tuple, Type, Union

import numpy as np
import numpy.typing as npt

from . import _library
from ._arguments import integer

LIBRARY = "PELCORIO"
_TEXTS_LIBRARY = "pelcor_recorder"  # the result texts: one table, in the core, for every front end
FIFO_DEPTH = 512  # captures a channel's FIFO holds; also the most one fifo_read takes


class Result(IntEnum):
    """The result codes of PELCORIO, and the recorder's own (pelcor_recorder.h)."""

    OK = 0
    BAD_UNIT_ID = 1
    NO_DRIVER = 2
    NO_UNIT = 6
    BAD_PARAMETER = 8
    USB_ERROR = 9
    REC_NOT_OPEN = 32
    REC_ALREADY_OPEN = 33
    REC_NO_MEMORY = 34


@functools.lru_cache(maxsize=None)
def _texts(code: int) -> Tuple[str, str]:
    # (English, Japanese) from the recorder library's table. Without that library a result still
    # raises, with its number for a text.
    try:
        text = _library.bind(_TEXTS_LIBRARY, {"PelcorRec_ResultText": (ctypes.c_char_p, [ctypes.c_int32] * 2)})
    except OSError:
        return (f"result {code}",) * 2
    english, japanese = (text.PelcorRec_ResultText(code, flag).decode("utf-8") for flag in (0, 1))
    return english, japanese


def _as_result(code: int) -> Union[Result, int]:
    try:
        return Result(code)
    except ValueError:
        return int(code)


class PelcorError(Exception):
    """A failing result: `code` (a Result, or the plain number of an unknown one), `message` (the
    program's text for it, in Japanese, as PelcorPanel shows it), `text` (the same in English) and
    `function` (the call that gave it). Each result code has a subclass of its own (NoUnit,
    UsbError, ...), made from Result; PelcorError(code) gives that subclass."""

    # A subclass's result; an instance's own (never None once made).
    code: Union[Result, int] = None  # type: ignore[assignment]
    function: str
    text: str
    message: str

    def __new__(cls, code: Optional[int] = None, function: str = "") -> PelcorError:
        result = _as_result(code) if code is not None else None
        subclass = ERRORS.get(result) if isinstance(result, Result) else None
        if subclass is not None and issubclass(subclass, cls):
            cls = subclass
        return super().__new__(cls, code, function)  # type: ignore[call-arg]  # Exception takes any

    def __init__(self, code: Optional[int] = None, function: str = "") -> None:
        if code is None:
            code = type(self).code
            if code is None:
                raise TypeError("PelcorError needs the result code")
        code = _as_result(code)
        self.code = code
        self.function = function
        self.text, self.message = _texts(int(code))
        name = code.name if isinstance(code, Result) else "result"
        where = f"{function}: " if function else ""
        super().__init__(f"{where}{name} ({int(code)}): {self.text} ({self.message})")


class OutOfRange(PelcorError, ValueError):
    """BAD_UNIT_ID or BAD_PARAMETER: a unit ID, channel or setting outside what the library takes,
    found by the library or before the call. Also a ValueError, as the package's other range checks
    raise, so that one except clause catches every value out of range."""


def _error_classes() -> Dict[Result, Type[PelcorError]]:
    # One subclass per failing result, named after it (BAD_UNIT_ID: BadUnitId), as the table says.
    bases = {Result.BAD_UNIT_ID: OutOfRange, Result.BAD_PARAMETER: OutOfRange}
    classes: Dict[Result, Type[PelcorError]] = {}
    for result in Result:
        if result is Result.OK:
            continue
        name = "".join(part.capitalize() for part in result.name.split("_"))
        doc = f"The result {result.name} ({int(result)})."
        members = {"__doc__": doc, "__module__": __name__, "code": result}
        classes[result] = type(name, (bases.get(result, PelcorError),), members)
    return classes


#: The exception class of each failing result.
ERRORS = _error_classes()
globals().update({cls.__name__: cls for cls in ERRORS.values()})
if TYPE_CHECKING:  # the same classes as a type checker sees them, since it runs no code
    BadUnitId: Type[OutOfRange]
    NoDriver: Type[PelcorError]
    NoUnit: Type[PelcorError]
    BadParameter: Type[OutOfRange]
    UsbError: Type[PelcorError]
    RecNotOpen: Type[PelcorError]
    RecAlreadyOpen: Type[PelcorError]
    RecNoMemory: Type[PelcorError]


class _Messages(Mapping[Result, str]):
    """What PelcorPanel shows for each failing result, word for word, read from the recorder
    library's table when asked."""

    def __getitem__(self, code: Result) -> str:
        if code not in ERRORS:
            raise KeyError(code)
        return _texts(int(code))[1]

    def __iter__(self) -> Iterator[Result]:
        return iter(ERRORS)

    def __len__(self) -> int:
        return len(ERRORS)


MESSAGES = _Messages()


def _check(code: int, function: str) -> None:
    """Raises the PelcorError of a result other than OK."""
    if code != Result.OK:
        raise PelcorError(code, function)


def _unit_arg(unit_id: SupportsIndex) -> int:
    """The unit ID as the library takes it (int16). A value that is not an integer raises
    TypeError; one that int16 cannot hold raises OutOfRange with BAD_UNIT_ID rather than wrapping
    into another unit's ID."""
    return _fitting(unit_id, 16, Result.BAD_UNIT_ID, "unit ID")


def _small_arg(value: SupportsIndex, what: str = "parameter") -> int:
    """A channel, edge, divider or base timer (int8): TypeError for a value that is not an
    integer, OutOfRange with BAD_PARAMETER for one that does not fit."""
    return _fitting(value, 8, Result.BAD_PARAMETER, what)


def _fitting(value: SupportsIndex, bits: int, code: Result, what: str) -> int:
    number = integer(value, what)
    limit = 1 << (bits - 1)
    if not -limit <= number < limit:
        raise PelcorError(code, f"{what} {number}")
    return number


@functools.lru_cache(maxsize=None)
def _bind() -> ctypes.CDLL:
    i16, i8 = ctypes.c_int16, ctypes.c_int8
    p16, p32 = ctypes.POINTER(ctypes.c_int16), ctypes.POINTER(ctypes.c_int32)
    return _library.bind(
        LIBRARY,
        {
            "Pelcor_Load": (None, []),
            "Pelcor_Unload": (None, []),
            "Pelcor_Chk": (i16, [i16]),
            "Pelcor_Counter_Start": (i16, [i16, i8, i8, i8, i8]),
            "Pelcor_Counter_Stop": (i16, [i16, i8]),
            "Pelcor_Fifo_Cnt": (i16, [i16, i8, p16]),
            "Pelcor_Fifo_Read": (i16, [i16, i8, p16, p32, p32]),
        },
    )


def load() -> None:
    """Pelcor_Load: opens the driver connection (a connection already open is ended first). Reports
    nothing; chk() then tells whether it worked."""
    _bind().Pelcor_Load()


def unload() -> None:
    """Pelcor_Unload: ends the driver connection; does nothing when none is open."""
    _bind().Pelcor_Unload()


def chk(unit_id: SupportsIndex) -> bool:
    """Pelcor_Chk: True when a unit with this ID (0..15) is filed, False when none is. Raises
    PelcorError for NO_DRIVER (no connection open) and BAD_PARAMETER."""
    code = _bind().Pelcor_Chk(_fitting(unit_id, 16, Result.BAD_PARAMETER, "unit ID"))
    if code == Result.NO_UNIT:
        return False
    _check(code, "Pelcor_Chk")
    return True


def counter_start(
    unit_id: SupportsIndex,
    channel: SupportsIndex,
    edge: SupportsIndex = 0,
    divider: SupportsIndex = 0,
    base_timer: SupportsIndex = 0,
) -> None:
    """Pelcor_Counter_Start: starts a channel."""
    args = (
        _unit_arg(unit_id),
        _small_arg(channel, "channel"),
        _small_arg(edge, "edge"),
        _small_arg(divider, "divider"),
        _small_arg(base_timer, "base timer"),
    )
    _check(_bind().Pelcor_Counter_Start(*args), "Pelcor_Counter_Start")


def counter_stop(unit_id: SupportsIndex, channel: SupportsIndex) -> None:
    """Pelcor_Counter_Stop: stops a channel."""
    code = _bind().Pelcor_Counter_Stop(_unit_arg(unit_id), _small_arg(channel, "channel"))
    _check(code, "Pelcor_Counter_Stop")


def fifo_cnt(unit_id: SupportsIndex, channel: SupportsIndex) -> int:
    """Pelcor_Fifo_Cnt: the number of captures waiting in the channel's FIFO (0..512)."""
    count = ctypes.c_int16(0)
    code = _bind().Pelcor_Fifo_Cnt(_unit_arg(unit_id), _small_arg(channel, "channel"), ctypes.byref(count))
    _check(code, "Pelcor_Fifo_Cnt")
    return count.value


def fifo_read(unit_id: SupportsIndex, channel: SupportsIndex, count: SupportsIndex) -> npt.NDArray[np.uint32]:
    """Pelcor_Fifo_Read: takes up to `count` (1..512) captures out of the FIFO and returns their
    timer values (high * 65536 + low) as a uint32 array, as many as the FIFO held. With USB_ERROR
    the entries of the passes that succeeded are lost with the exception."""
    unit_id, channel = _unit_arg(unit_id), _small_arg(channel, "channel")
    count = _fitting(count, 16, Result.BAD_PARAMETER, "count")
    room = max(0, min(count, FIFO_DEPTH))
    n = ctypes.c_int16(count)
    high = (ctypes.c_int32 * max(room, 1))()
    low = (ctypes.c_int32 * max(room, 1))()
    _check(_bind().Pelcor_Fifo_Read(unit_id, channel, ctypes.byref(n), high, low), "Pelcor_Fifo_Read")
    got = n.value
    highs = np.frombuffer(memoryview(high), dtype=np.int32, count=got).astype(np.uint32)
    lows = np.frombuffer(memoryview(low), dtype=np.int32, count=got).astype(np.uint32)
    return (highs << np.uint32(16)) | lows
