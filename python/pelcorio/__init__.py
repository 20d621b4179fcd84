"""pelcorio: PELCOR-Z counter units from Python.

Recorder records channels without loss through the acquisition engine's C face; lowlevel offers
PELCORIO's seven functions; read_log reads the log files of PelcorPanel and pelcor; deviation gives
the Allan, modified Allan, time and Hadamard deviations of capture times as pelcor stats does. The
shared libraries are looked for next to this package, then in the folder PELCORIO_LIBRARY_DIR
names, then on the system's library path.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

from ._library import ENVIRONMENT_VARIABLE, LibraryNotFound
from .deviations import Deviation, deviation
from .intervals import interval_ticks, to_seconds
from .logfile import LogData, read_log
from .lowlevel import ERRORS, MESSAGES, OutOfRange, PelcorError, Result
from .recorder import Captures, ChannelStatus, Recorder
from .settings import BASE_TIMERS, DIVIDERS, EDGES


def _project_version() -> str:
    # The project's one version: written into the package by its builds (the wheel, the Debian
    # package); run from the source tree, the tree's VERSION file.
    try:
        from ._version import __version__ as version
    except ImportError:
        from pathlib import Path

        tree_file = Path(__file__).resolve().parent.parent.parent / "VERSION"
        try:
            version = tree_file.read_text(encoding="utf-8").strip()
        except OSError:
            version = "0+unknown"
    return version


__version__: str = _project_version()

# The exception of each failing result (pelcorio.NoUnit, pelcorio.UsbError, ...), from lowlevel's table.
globals().update({error.__name__: error for error in ERRORS.values()})
if TYPE_CHECKING:
    from .lowlevel import (
        BadParameter,
        BadUnitId,
        NoDriver,
        NoUnit,
        RecAlreadyOpen,
        RecNoMemory,
        RecNotOpen,
        UsbError,
    )

__all__ = [
    "BASE_TIMERS",
    "Captures",
    "ChannelStatus",
    "DIVIDERS",
    "Deviation",
    "EDGES",
    "ENVIRONMENT_VARIABLE",
    "ERRORS",
    "LibraryNotFound",
    "LogData",
    "MESSAGES",
    "OutOfRange",
    "PelcorError",
    "Recorder",
    "Result",
    "deviation",
    "interval_ticks",
    "read_log",
    "to_seconds",
] + sorted(error.__name__ for error in ERRORS.values())
