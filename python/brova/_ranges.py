"""Time ranges cut into pieces that partition a domain's events, and the
tables of those pieces.

Two readers cut a range into pieces: the cache (fixed fragments) and
brova.dask (partitions). Both cut it the same way, here:

- A piece is half-open in UR8, start <= time < end, so that adjacent pieces
  hold every event exactly once: read_range selects it so.
- A boundary inside a range is a whole millisecond B since 1970 (the start
  of an hour, of a fragment), at the UR8 that to_ur8 gives for B, so that a
  range that a user ends at the hour ends exactly on a boundary.
- The ends of the whole range are the caller's UR8 values, as read_table
  takes them, so that the pieces together give what one read of the range
  gives.

Table.time shows a UR8 to the nearest millisecond: an event less than half a
millisecond before a boundary B belongs to the piece before B but shows the
time B.
"""

import functools

import numpy as np

from . import _brova
from ._errors import ServerError
from ._table import Table


#: tmserver's status for a time range without events (TMS_NO_DATA_IN_RANGE):
#: the selection fails instead of giving an empty stream.
NO_DATA_IN_RANGE = 26
#: The status that ends a stream read to its end (TMS_NO_MORE_EVENTS).
NO_MORE_EVENTS = 30

# The compiled calls themselves: a connection with a cache reads through
# these, so they must not go back to the cache.
_Base = _brova._Connection
_TYPE_DTYPES = {_brova.ITEM_I4: np.int32, _brova.ITEM_R4: np.float32, _brova.ITEM_R8: np.float64}


def ms_of(ur8):
    """The millisecond since 1970 that Table.time shows for a UR8."""
    return _brova.ur8_to_unix_ms(float(ur8))


@functools.lru_cache(maxsize=65536)
def grid_ur8(ms):
    """The UR8 of the millisecond `ms` since 1970: where a piece starts."""
    return _brova.unix_us_to_ur8(ms * 1000)


def period_ms(period):
    """A length of time in whole milliseconds: a text pandas reads ("1h",
    "30min", "1d"), a datetime.timedelta, a numpy.timedelta64 or a number of
    seconds."""
    if isinstance(period, bool):
        _brova.fail(_brova.ERR_BAD_PARAMETER, f"A period is a length of time, not {period!r}")
    try:
        if isinstance(period, (int, float)):
            ms = period * 1000
        elif isinstance(period, str):
            import pandas

            ms = pandas.Timedelta(period) / pandas.Timedelta(milliseconds=1)
        else:
            ms = np.timedelta64(period, "us").astype(np.int64) / 1000
    except (ValueError, TypeError) as e:
        _brova.fail(_brova.ERR_BAD_PARAMETER, f"A period is a length of time such as \"1h\", not {period!r} ({e})")
    if not np.isfinite(ms) or ms < 1 or ms != int(ms):
        _brova.fail(_brova.ERR_BAD_PARAMETER,
                    f"A period is a whole number of milliseconds of at least 1, not {period!r}")
    return int(ms)


def cells(start, end, period, closed="left"):
    """The indices k of the cells [k*period, (k+1)*period) (milliseconds since
    1970, cut at grid_ur8) that events of the range start..end (UR8) can fall
    in: range(first, last + 1), empty when the range holds no time."""
    def cell(ur8):
        k = ms_of(ur8) // period
        # Rounded up to the next millisecond, it may show the cell's start.
        return k - 1 if grid_ur8(k * period) > ur8 else k

    first, last = cell(start), cell(end)
    if closed == "left" and grid_ur8(last * period) >= end:
        last -= 1
    return range(first, max(first, last + 1))


def check_range(start, end):
    if not start < end:
        _brova.fail(_brova.ERR_BAD_PARAMETER,
                    f"A time range needs start before end (UR8 {start!r} to {end!r})")


def empty_table(items):
    """A table without events of the resolved items, as a read of no events gives it."""
    values, lengths, statuses = {}, {}, {}
    for name, kind, capacity in items:
        if kind == _brova.ITEM_CHAR:
            values[name] = np.empty(0, dtype=object)
        else:
            shape = (0, capacity) if capacity > 1 else (0,)
            values[name] = np.empty(shape, dtype=_TYPE_DTYPES[kind])
        lengths[name] = np.empty(0, dtype=np.int32)
        statuses[name] = np.empty(0, dtype=np.int32)
    return Table(np.empty(0, dtype="datetime64[ms]"), np.empty(0, dtype=np.float64), values, lengths, statuses,
                 NO_MORE_EVENTS)


def rows(table, selection):
    """The rows of a table that `selection` (a slice, mask or index array) picks."""
    return Table(table.time[selection], table.ur8[selection],
                 {name: column[selection] for name, column in table.values.items()},
                 {name: column[selection] for name, column in table.lengths.items()},
                 {name: column[selection] for name, column in table.statuses.items()}, table.end_status)


def concat(tables, items):
    """One table of the rows of several (of the same items), in order."""
    tables = [t for t in tables if len(t)] or [empty_table(items)]
    if len(tables) == 1:
        return tables[0]
    names = [item[0] for item in items]

    def joined(field):
        return {name: np.concatenate([getattr(t, field)[name] for t in tables]) for name in names}

    return Table(np.concatenate([t.time for t in tables]), np.concatenate([t.ur8 for t in tables]),
                 joined("values"), joined("lengths"), joined("statuses"), tables[-1].end_status)


def read_range(connection, items, start, end, closed="left"):
    """The events of the domain from start to end (UR8; end excluded when
    closed is "left", included when "both") of the resolved items, in one
    bulk read over `connection`. A range without events gives an empty table."""
    try:
        _Base._select_time_range(connection, start, end, closed == "left")
    except ServerError as e:
        if e.code != NO_DATA_IN_RANGE:
            raise
        return empty_table(items)
    return Table._from_read(items, _Base._read_table(connection, items, -1, 0))


def events_from(connection, when):
    """True when the domain has an event at or after `when` (UR8)."""
    try:
        _Base._select_time_range(connection, when, when + 1e7)
    except ServerError as e:
        if e.code != NO_DATA_IN_RANGE:
            raise
        return False
    return True
