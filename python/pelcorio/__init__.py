"""pelcorio: PELCOR-Z counter units from Python.

Recorder records channels without loss through the acquisition engine's C face; lowlevel offers
PELCORIO's seven functions; read_log reads the log files of PelcorPanel and pelcor. The shared
libraries are looked for next to this package, then in the folder PELCORIO_LIBRARY_DIR names, then
on the system's library path.
"""

from ._library import ENVIRONMENT_VARIABLE, LibraryNotFound
from .intervals import interval_ticks, to_seconds
from .logfile import LogData, read_log
from .lowlevel import MESSAGES, OutOfRange, PelcorError, Result
from .recorder import Captures, ChannelStatus, Recorder
from .settings import BASE_TIMERS, DIVIDERS, EDGES

__version__ = "1.0.0"

__all__ = [
    "BASE_TIMERS",
    "Captures",
    "ChannelStatus",
    "DIVIDERS",
    "EDGES",
    "ENVIRONMENT_VARIABLE",
    "LibraryNotFound",
    "LogData",
    "MESSAGES",
    "OutOfRange",
    "PelcorError",
    "Recorder",
    "Result",
    "interval_ticks",
    "read_log",
    "to_seconds",
]
