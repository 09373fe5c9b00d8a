"""UR8 times and their conversions.

A UR8 is a float counting days of 86,400 s since 1982-01-01T00:00:00 UTC,
without leap seconds; 15400.5 is 2024-03-01 12:00:00. Every conversion here is
the client library's, so a time means the same in Python as in C, C++, Java
and IDL:

- to datetime and datetime64 to the nearest millisecond (the precision of
  every text form), from them keeping microseconds;
- datetime values without a zone are taken as UTC, the ones made here carry
  datetime.timezone.utc; datetime64 values are UTC.
"""

import datetime as _dt
import numbers as _numbers

import numpy as _np

from . import _args, _brova

UTC = _dt.timezone.utc
#: The instant of UR8 0.0.
UR8_EPOCH = _dt.datetime(1982, 1, 1, tzinfo=UTC)
_UNIX_EPOCH = _dt.datetime(1970, 1, 1, tzinfo=UTC)
_MICROSECOND = _dt.timedelta(microseconds=1)


def ur8_to_datetime(ur8):
    """The UTC datetime of a UR8, to the nearest millisecond.

    Raises brova.Error -1401 for a UR8 that is not finite or lies outside the
    years datetime can hold (1 to 9999).
    """
    ms = _brova.ur8_to_unix_ms(_args.real(ur8, "UR8"))
    try:
        return _UNIX_EPOCH + _dt.timedelta(milliseconds=ms)
    except OverflowError:
        _brova.fail(_brova.ERR_TIME_RANGE, f"UR8 {ur8!r} lies outside the years of datetime (1 to 9999)")


def datetime_to_ur8(when):
    """The UR8 of a datetime (without a zone: UTC) or of a date (its midnight, UTC)."""
    if not isinstance(when, _dt.datetime):
        if not isinstance(when, _dt.date):
            _brova.fail(_brova.ERR_BAD_PARAMETER, f"Expected a datetime or a date, not {type(when).__name__}")
        when = _dt.datetime(when.year, when.month, when.day)
    if when.tzinfo is None or when.tzinfo.utcoffset(when) is None:
        when = when.replace(tzinfo=UTC)
    return _brova.unix_us_to_ur8((when - _UNIX_EPOCH) // _MICROSECOND)


def ur8_to_datetime64(ur8):
    """datetime64[ms] of a UR8 or of an array of them (of the same shape).

    NaN, an infinity or a UR8 out of range gives NaT.
    """
    try:
        values = _np.asarray(ur8, dtype=_np.float64)
    except (TypeError, ValueError, OverflowError):
        _brova.fail(_brova.ERR_BAD_PARAMETER, f"Expected UR8 numbers, not {ur8!r}")
    times = _brova.ur8_to_datetime64(values)
    return times[()] if times.ndim == 0 else times


def datetime64_to_ur8(times):
    """The UR8 of a numpy.datetime64 (any unit) or of an array of them, as
    float or a float64 array; NaT gives NaN. Below a microsecond is cut."""
    values = _np.asarray(times)
    if values.dtype.kind not in "MOU":
        _brova.fail(_brova.ERR_BAD_PARAMETER, f"Expected datetime64 values, not {values.dtype}")
    ur8 = _brova.unix_us_to_ur8_array(values.astype("datetime64[us]").view(_np.int64))
    return float(ur8) if ur8.ndim == 0 else ur8


def to_ur8(when):
    """The UR8 of a time given in any of the forms the API accepts.

    A float or an int is a UR8 already; a datetime, a date or a
    numpy.datetime64 is converted; a str is read by parse_time (ISO 8601
    such as "2024-03-01" or "2024-03-01T12:00:00Z", the comparison form
    "2024-03-01 12:00:00.000" or the absolute form "01-Mar-2024:12:00:00.000").
    """
    if isinstance(when, (_dt.date, _dt.datetime)):
        return datetime_to_ur8(when)
    if isinstance(when, _np.datetime64):
        return datetime64_to_ur8(when)
    if isinstance(when, str):
        return parse_time(when)
    if isinstance(when, _numbers.Real) and not isinstance(when, bool):
        return _args.real(when, "UR8")
    _brova.fail(_brova.ERR_BAD_PARAMETER,
                f"Expected a time (UR8, datetime, datetime64 or text), not {type(when).__name__}")


def format_absolute(when):
    """The absolute form, "01-Mar-2024:12:34:56.789" (nearest millisecond)."""
    return _brova.format_absolute(to_ur8(when))


def format_comparison(when):
    """The comparison form, "2024-03-01 12:34:56.789", which sorts as the times do."""
    return _brova.format_comparison(to_ur8(when))


def format_plain(when):
    """The plain form, "01-Mar-2024, 12:34:56.789"."""
    return _brova.format_plain(to_ur8(when))


def format_french(when):
    """The French form, "01.Mar.2024, 12:34:56.789" (Fev, Avr, Mai, Aou)."""
    return _brova.format_french(to_ur8(when))


def parse_absolute(text):
    """The UR8 of the absolute form; brova.Error -1400 when it is not one.

    At most 31 characters, years 1800 to 2200, the month in any letter case,
    the fraction of a second optional; fields out of range roll over.
    """
    return _brova.parse_absolute(text)


def parse_comparison(text):
    """The UR8 of the comparison form, under the rules of parse_absolute."""
    return _brova.parse_comparison(text)


def parse_time(text):
    """The UR8 of a time as a person writes it: ISO 8601 ("2024-03-01",
    "2024-03-01T12:00:00.250Z", "2024-061T12:00:00", an offset "+01:00") or
    the absolute form; UTC unless an offset is given, to the microsecond.
    Fields that do not exist (30 February, 24:00:01) raise brova.Error -1400
    with a message quoting the text; nothing rolls over.
    """
    return _brova.parse_text(text)


def format_iso(when):
    """ISO 8601 in UTC, "2024-03-01T12:34:56.789Z", with microseconds
    ("...56.789250Z") where the time has them."""
    return _brova.format_iso(to_ur8(when))
