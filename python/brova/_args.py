"""Checks of the numeric arguments of the package.

A number of the wrong kind or out of range raises brova.Error -1100
(TM_ERR_BAD_PARAMETER) naming the argument, never TypeError, ValueError or
OverflowError from deeper down.
"""

import math as _math
import numbers as _numbers

from . import _brova

#: Largest value of a C int and of a C long (the calls beneath take them).
INT_MAX = 2**31 - 1
LONG_MAX = 2**63 - 1


def integer(value, what, low, high):
    """value as int when it is an integer (not a bool) from low to high."""
    if isinstance(value, bool) or not isinstance(value, _numbers.Integral) or not low <= value <= high:
        _brova.fail(_brova.ERR_BAD_PARAMETER, f"{what} must be an integer from {low} to {high}, not {value!r}")
    return int(value)


def milliseconds(seconds, what="A time-out"):
    """Whole milliseconds of a time-out in seconds, rounded up, so that any
    positive time-out stays one (0 means no limit); None stays None."""
    if seconds is None:
        return None
    value = real(seconds, f"{what} in seconds")
    # Rounded to the nanosecond first: 1.1 s is 1100 ms, not the 1101 that
    # the binary fraction of 1.1 * 1000 would round up to.
    ms = _math.ceil(round(value * 1000, 6)) if _math.isfinite(value) else value
    if not 0 <= ms <= INT_MAX:
        _brova.fail(_brova.ERR_BAD_PARAMETER,
                    f"{what} of {seconds!r} s lies outside 0 to {INT_MAX / 1000:.3f} s")
    return int(ms)


def real(value, what):
    """value as float when it is a real number (not a bool)."""
    if isinstance(value, bool) or not isinstance(value, _numbers.Real):
        _brova.fail(_brova.ERR_BAD_PARAMETER, f"{what} must be a number, not {value!r}")
    try:
        return float(value)
    except OverflowError:
        _brova.fail(_brova.ERR_BAD_PARAMETER, f"{what} {value!r} is beyond the range of a float")


def half_open(closed):
    """Whether a time range given with `closed` leaves its end out: "both"
    (start <= time <= end) or "left" (start <= time < end)."""
    if closed == "both":
        return False
    if closed == "left":
        return True
    _brova.fail(_brova.ERR_BAD_PARAMETER,
                f'closed is "both" (start <= time <= end) or "left" (start <= time < end), not {closed!r}')


def time_range(start, end, closed):
    """Checks the start, end and closed of a read: both ends or neither, and
    closed="left" only with them. Returns whether the end is left out."""
    if (start is None) != (end is None):
        _brova.fail(_brova.ERR_BAD_PARAMETER, "Give both start and end of a time range, or neither")
    left = half_open(closed)
    if left and start is None:
        _brova.fail(_brova.ERR_BAD_PARAMETER, 'closed="left" applies to a time range: give start and end')
    return left
