"""PELCORIO's seven functions, one Python function each, with its result codes.

Unit IDs and channels are the library's: channels 0..2 (Ch1..Ch3), the channel functions for units
0..3, edge 0 rising / 1 falling, divider index 0..5 (1/1 .. 1/100000), base timer index 0..4
(100 ns .. 1 ms). A result other than PELCOR_OK is raised as PelcorError (OutOfRange, also a
ValueError, for BAD_UNIT_ID and BAD_PARAMETER); an argument that is not an integer (Python's or
numpy's; bools are refused) raises TypeError before the call. The library's thread rules
hold: calls for one unit must not overlap, and no channel function may be called while a
pelcorio.Recorder is open (its engine owns them then).
"""

import ctypes
from enum import IntEnum

import numpy as np

from . import _library
from ._arguments import integer

LIBRARY = "PELCORIO"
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


#: What PelcorPanel shows for each failing result, word for word. The recorder's own results have no
#: message in the program; theirs say what happened.
MESSAGES = {
    Result.BAD_UNIT_ID: "ID番号が不正です",
    Result.NO_DRIVER: "ドライバが正しくインストールされていません",
    Result.NO_UNIT: "デバイスが見つかりません",
    Result.BAD_PARAMETER: "パラメータエラーです",
    Result.USB_ERROR: "USB通信エラーです",
    Result.REC_NOT_OPEN: "the recorder is not open",
    Result.REC_ALREADY_OPEN: "the recorder is open already",
    Result.REC_NO_MEMORY: "not enough memory for the channel's queue",
}


class PelcorError(Exception):
    """A failing result: `code` (a Result, or the plain number of an unknown one), `message` (the
    program's text for it) and `function` (the call that gave it)."""

    def __init__(self, code, function=""):
        try:
            code = Result(code)
        except ValueError:
            code = int(code)
        self.code = code
        self.function = function
        self.message = MESSAGES.get(code, "unknown result")
        name = code.name if isinstance(code, Result) else "result"
        where = f"{function}: " if function else ""
        super().__init__(f"{where}{name} ({int(code)}) {self.message}")


class OutOfRange(PelcorError, ValueError):
    """BAD_UNIT_ID or BAD_PARAMETER: a unit ID, channel or setting outside what the library takes,
    found by the library or before the call. Also a ValueError, as the package's other range checks
    raise, so that one except clause catches every value out of range."""


_OUT_OF_RANGE = (Result.BAD_UNIT_ID, Result.BAD_PARAMETER)


def error(code, function=""):
    """The exception for a failing result: OutOfRange for the two argument results, else
    PelcorError."""
    return (OutOfRange if code in _OUT_OF_RANGE else PelcorError)(code, function)


def check(code, function):
    """Raises error(code, function) for a result other than OK."""
    if code != Result.OK:
        raise error(code, function)


def unit_arg(unit_id):
    """The unit ID as the library takes it (int16). A value that is not an integer raises
    TypeError; one that int16 cannot hold raises OutOfRange with BAD_UNIT_ID rather than wrapping
    into another unit's ID."""
    return _fitting(unit_id, 16, Result.BAD_UNIT_ID, "unit ID")


def small_arg(value, what="parameter"):
    """A channel, edge, divider or base timer (int8): TypeError for a value that is not an
    integer, OutOfRange with BAD_PARAMETER for one that does not fit."""
    return _fitting(value, 8, Result.BAD_PARAMETER, what)


def _fitting(value, bits, code, what):
    number = integer(value, what)
    limit = 1 << (bits - 1)
    if not -limit <= number < limit:
        raise OutOfRange(code, f"{what} {number}")
    return number


_functions = None


def _bind():
    global _functions
    if _functions is None:
        lib = _library.load(LIBRARY)
        i16, i8 = ctypes.c_int16, ctypes.c_int8
        p16, p32 = ctypes.POINTER(ctypes.c_int16), ctypes.POINTER(ctypes.c_int32)
        signatures = {
            "Pelcor_Load": (None, []),
            "Pelcor_Unload": (None, []),
            "Pelcor_Chk": (i16, [i16]),
            "Pelcor_Counter_Start": (i16, [i16, i8, i8, i8, i8]),
            "Pelcor_Counter_Stop": (i16, [i16, i8]),
            "Pelcor_Fifo_Cnt": (i16, [i16, i8, p16]),
            "Pelcor_Fifo_Read": (i16, [i16, i8, p16, p32, p32]),
        }
        bound = {}
        for name, (restype, argtypes) in signatures.items():
            function = getattr(lib, name)
            function.restype = restype
            function.argtypes = argtypes
            bound[name] = function
        _functions = bound
    return _functions


def load():
    """Pelcor_Load: opens the driver connection (a connection already open is ended first). Reports
    nothing; chk() then tells whether it worked."""
    _bind()["Pelcor_Load"]()


def unload():
    """Pelcor_Unload: ends the driver connection; does nothing when none is open."""
    _bind()["Pelcor_Unload"]()


def chk(unit_id):
    """Pelcor_Chk: True when a unit with this ID (0..15) is filed, False when none is. Raises
    PelcorError for NO_DRIVER (no connection open) and BAD_PARAMETER."""
    code = _bind()["Pelcor_Chk"](_fitting(unit_id, 16, Result.BAD_PARAMETER, "unit ID"))
    if code == Result.NO_UNIT:
        return False
    check(code, "Pelcor_Chk")
    return True


def counter_start(unit_id, channel, edge=0, divider=0, base_timer=0):
    """Pelcor_Counter_Start: starts a channel."""
    args = (
        unit_arg(unit_id),
        small_arg(channel, "channel"),
        small_arg(edge, "edge"),
        small_arg(divider, "divider"),
        small_arg(base_timer, "base timer"),
    )
    check(_bind()["Pelcor_Counter_Start"](*args), "Pelcor_Counter_Start")


def counter_stop(unit_id, channel):
    """Pelcor_Counter_Stop: stops a channel."""
    code = _bind()["Pelcor_Counter_Stop"](unit_arg(unit_id), small_arg(channel, "channel"))
    check(code, "Pelcor_Counter_Stop")


def fifo_cnt(unit_id, channel):
    """Pelcor_Fifo_Cnt: the number of captures waiting in the channel's FIFO (0..512)."""
    count = ctypes.c_int16(0)
    code = _bind()["Pelcor_Fifo_Cnt"](unit_arg(unit_id), small_arg(channel, "channel"), ctypes.byref(count))
    check(code, "Pelcor_Fifo_Cnt")
    return count.value


def fifo_read(unit_id, channel, count):
    """Pelcor_Fifo_Read: takes up to `count` (1..512) captures out of the FIFO and returns their
    timer values (high * 65536 + low) as a uint32 array, as many as the FIFO held. With USB_ERROR
    the entries of the passes that succeeded are lost with the exception."""
    unit_id, channel = unit_arg(unit_id), small_arg(channel, "channel")
    count = _fitting(count, 16, Result.BAD_PARAMETER, "count")
    room = max(0, min(count, FIFO_DEPTH))
    n = ctypes.c_int16(count)
    high = (ctypes.c_int32 * max(room, 1))()
    low = (ctypes.c_int32 * max(room, 1))()
    check(_bind()["Pelcor_Fifo_Read"](unit_id, channel, ctypes.byref(n), high, low), "Pelcor_Fifo_Read")
    got = n.value
    highs = np.frombuffer(high, dtype=np.int32, count=got).astype(np.uint32)
    lows = np.frombuffer(low, dtype=np.int32, count=got).astype(np.uint32)
    return (highs << np.uint32(16)) | lows
