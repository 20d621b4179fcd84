"""The package's checks of integer arguments, so that every function refuses the same mistakes the
same way: a value that is not an integer raises TypeError, an integer outside what the argument
takes raises ValueError. Python's and numpy's integers are taken alike; bools are refused, since
True where a number belongs is a slip rather than a 1."""

from __future__ import annotations

import operator
from typing import Any, Type, TypeVar

import numpy as np
import numpy.typing as npt

_Scalar = TypeVar("_Scalar", bound=np.generic)


def integer(value: Any, what: str) -> int:
    """`value` as a Python int: an int, a numpy integer or anything else with __index__."""
    if not isinstance(value, (bool, np.bool_)):
        try:
            return operator.index(value)
        except TypeError:
            pass
    raise TypeError(f"{what} must be an integer, not {type(value).__name__} {value!r}")


def integer_in(value: Any, what: str, low: int, high: int) -> int:
    """integer(value), refused with ValueError unless low <= value <= high."""
    number = integer(value, what)
    if not low <= number <= high:
        raise ValueError(f"{what} {number} is outside {low}..{high}")
    return number


def integer_array(values: npt.ArrayLike, what: str, low: int, high: int, dtype: Type[_Scalar]) -> npt.NDArray[_Scalar]:
    """`values` (an array or a sequence of integers) as a numpy array of `dtype`. Integer arrays and
    sequences of integers are taken whatever their own type; floats, bools, text and other objects
    raise TypeError, and a value outside low..high raises ValueError naming its place, where a
    plain conversion would wrap or truncate it."""
    array = np.asarray(values)
    if array.size == 0:
        return np.zeros(array.shape, dtype=dtype)
    if array.dtype.kind in "iu":
        held = np.iinfo(array.dtype)
        if low <= held.min and held.max <= high:  # no value of its type can be outside
            return array.astype(dtype, copy=False)
        if low <= int(array.min()) and int(array.max()) <= high:
            return array.astype(dtype, copy=False)
        flat = array.ravel().tolist()  # exact Python ints, to name the first one outside
    elif array.dtype.kind == "O":  # Python ints beyond 64 bits, or a mixture
        flat = [integer(v, what) for v in array.ravel()]
    else:
        raise TypeError(f"{what} must be integers, not {array.dtype} values")
    for place, number in enumerate(flat):
        if not low <= number <= high:
            raise ValueError(f"{what}: {number} at flat index {place} is outside {low}..{high}")
    return np.array(flat, dtype=dtype).reshape(array.shape)
