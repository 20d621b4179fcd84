"""A channel's settings by the names PelcorPanel and pelcor show, and the indexes the unit takes."""

from __future__ import annotations

from typing import Dict, Optional, SupportsIndex, Tuple, Union

from ._arguments import integer

#: A setting by its name or its index: "1us" or 1.
Setting = Union[str, SupportsIndex]

BASE_TIMERS: Tuple[str, ...] = ("100ns", "1us", "10us", "100us", "1ms")
DIVIDERS: Tuple[str, ...] = ("1/1", "1/10", "1/100", "1/1000", "1/10000", "1/100000")
EDGES: Tuple[str, ...] = ("rising", "falling")

#: One timer tick in tenths of a microsecond, by base timer index: the resolution of the log files.
TICK_100NS: Tuple[int, ...] = (1, 10, 100, 1000, 10000)


def _index(value: Setting, names: Tuple[str, ...], what: str, aliases: Optional[Dict[str, str]] = None) -> int:
    """A setting by its name or its index (an integer, numpy's too): ValueError for a name or index
    that is none of them, TypeError for anything else."""
    if isinstance(value, str):
        text = value.strip()
        if aliases:
            text = aliases.get(text, text)
        if text in names:
            return names.index(text)
        raise ValueError(f"{what} {value!r} is none of " + ", ".join(names))
    try:
        index = integer(value, what)
    except TypeError:
        raise TypeError(f"{what} must be a name or an index, not {type(value).__name__} {value!r}") from None
    if 0 <= index < len(names):
        return index
    raise ValueError(f"{what} {index} is none of the indexes 0..{len(names) - 1} (" + ", ".join(names) + ")")


def _base_timer_index(value: Setting) -> int:
    """"100ns" .. "1ms" (also "1µs"), or the index 0..4."""
    aliases = {name.replace("us", u): name for name in BASE_TIMERS for u in ("µs", "μs") if "us" in name}
    return _index(value, BASE_TIMERS, "base timer", aliases)


def _divider_index(value: Setting) -> int:
    """"1/1" .. "1/100000", or the index 0..5."""
    return _index(value, DIVIDERS, "divider")


def _edge_index(value: Setting) -> int:
    """"rising" or "falling" (also the panel's 立上り/立下り and the log file's 立ち上がり), or 0/1."""
    aliases = {"立上り": "rising", "立ち上がり": "rising", "立下り": "falling"}
    return _index(value, EDGES, "edge", aliases)


def _tick_seconds(base_timer: Setting) -> float:
    """The length of one timer tick in seconds."""
    return TICK_100NS[_base_timer_index(base_timer)] * 1e-7
