"""Items of bulk reads, and what the reads give: Table and Event."""

import collections as _collections
import os as _os
import tempfile as _tempfile

import numpy as _np

from . import _args, _brova
from ._errors import ServerError

#: Bytes (with the NUL) kept per event for a text item whose capacity is not given.
DEFAULT_TEXT_CAPACITY = 256


def parse_items(items):
    """The items of a bulk read as [name, type or None, capacity or None].

    items is a list whose entries are "name", "name:type", "name:type:capacity",
    (name, type) or (name, type, capacity); a lone str is one item. A type is
    what Connection.read takes ('i4', 'r4', 'r8', 'char' or a NumPy dtype).
    Entries without a type are typed later from the server (resolve_items).
    """
    if items is None:
        _brova.fail(_brova.ERR_NULL_ARGUMENT, "Items are None")
    if isinstance(items, str):
        items = [items]
    parsed = []
    for entry in items:
        if isinstance(entry, str):
            parts = entry.split(":")
            if len(parts) > 3:
                _brova.fail(_brova.ERR_BAD_PARAMETER, f'Item "{entry}" has more than name:type:capacity')
        elif isinstance(entry, tuple) and 1 <= len(entry) <= 3:
            parts = list(entry)
        else:
            _brova.fail(_brova.ERR_BAD_PARAMETER,
                        f"An item is \"name[:type[:capacity]]\" or a (name, type[, capacity]) tuple, not {entry!r}")
        name = parts[0]
        if name is None:
            _brova.fail(_brova.ERR_NULL_ARGUMENT, "Item name is None")
        if not isinstance(name, str):
            _brova.fail(_brova.ERR_BAD_PARAMETER, f"Item name must be str, not {type(name).__name__}")
        kind = _brova.item_type(parts[1]) if len(parts) > 1 else None
        capacity = _capacity(parts[2], name) if len(parts) > 2 else None
        parsed.append([name, kind, capacity])
    names = [p[0] for p in parsed]
    repeated = sorted({n for n in names if names.count(n) > 1})
    if repeated:
        _brova.fail(_brova.ERR_BAD_PARAMETER, f"Items named more than once: {', '.join(map(str, repeated))}")
    return parsed


def _capacity(value, name):
    # The text form "name:type:capacity" gives the capacity as digits.
    if isinstance(value, str) and value.isdigit():
        value = int(value)
    return _args.integer(value, f'Capacity of item "{name}"', 1, _args.INT_MAX)


#: The names of the item types, by their codes.
TYPE_NAMES = {_brova.ITEM_I4: "i4", _brova.ITEM_R4: "r4", _brova.ITEM_R8: "r8", _brova.ITEM_CHAR: "char"}


class ItemInfo(_collections.namedtuple("ItemInfo", "type count")):
    """What the server says of an item: its type name ("i4", "r4", "r8" or
    "char") and the current event's number of values (bytes for a text;
    None before the first event)."""

    __slots__ = ()


def server_items(help_text):
    """The "items" help topic as {name: ItemInfo}: one line "name type
    count" per item (the count of the current event; there is none before
    the first event)."""
    described = {}
    for line in help_text.splitlines():
        words = line.split()
        if len(words) >= 2:
            count = int(words[2]) if len(words) >= 3 and words[2].isdigit() else None
            described[words[0]] = ItemInfo(TYPE_NAMES[_brova.item_type(words[1])], count)
    return described


def resolve_items(parsed, describe):
    """The items as (name, type, capacity) tuples for the compiled reads.

    An item without a type takes its type from describe() (server_items of
    the first event of the read); numbers then hold as many values as the
    server counts (1 when it gives no count), texts at least
    DEFAULT_TEXT_CAPACITY bytes.
    """
    described = None
    resolved = []
    for name, kind, capacity in parsed:
        count = None
        if kind is None:
            if described is None:
                described = describe()
            if name not in described:
                _brova.fail(_brova.ERR_BAD_PARAMETER,
                            f'Item "{name}" is not among the stream\'s items ({", ".join(described) or "none"}); '
                            "give its type as \"name:type\"")
            kind, count = _brova.item_type(described[name][0]), described[name][1]
        if capacity is None:
            # A server's count decides no more memory than the library lets it.
            count = min(count or 0, _brova.MAX_CLAIMED_CAPACITY)
            if kind == _brova.ITEM_CHAR:
                capacity = max(DEFAULT_TEXT_CAPACITY, (count or 0) + 1)
            else:
                capacity = max(1, count or 1)
        resolved.append((name, kind, capacity))
    return resolved


def check_columns(table):
    """Raises brova.Error for an item that failed in every event of a table
    of events: a read never gives a column of nothing but failed cells (a
    cell that failed among good ones keeps its status). The error is that of
    the item's first cell, with a message naming the item."""
    if not len(table):
        return
    for name, statuses in table.statuses.items():
        if statuses.all():
            status = int(statuses[0])
            message = (f'Item "{name}" failed in each of the {len(table)} events read '
                       f"(the first with {'status' if status > 0 else 'code'} {status}); no values were read")
            if status > 0:
                raise ServerError(status, "", message, "")
            _brova.fail(status, message)


class _Record:
    """Fields in __slots__, given in that order; the items' values by name
    as record["name"] and, where no field has the name, as record.name."""

    __slots__ = ()

    def __init__(self, *fields):
        if len(fields) != len(self.__slots__):
            raise TypeError(f"{type(self).__name__} takes {', '.join(self.__slots__)}")
        for name, value in zip(self.__slots__, fields):
            setattr(self, name, value)

    def __getitem__(self, name):
        return self.values[name]

    def __getattr__(self, name):
        if name.startswith("__") or name in type(self).__slots__:
            raise AttributeError(name)
        try:
            return self.values[name]
        except KeyError:
            raise AttributeError(f"{type(self).__name__} has no item {name!r}") from None


class Table(_Record):
    """The events of a bulk read as columns, one row per event.

    time
        Event times, numpy datetime64[ms].
    ur8
        The same as UR8 (float64), exactly as the server sent them.
    values
        {item name: column}: 1-D for numbers of capacity 1, 2-D (events x
        capacity) for wider ones, an object array of str for texts. A cell
        holds lengths[name][e] values; the rest of its row is 0 (a text that
        failed is None).
    lengths
        {item name: int32 array}: per event the number of values (texts: the
        length in bytes + 1), 0 where the item failed.
    statuses
        {item name: int32 array}: per event 0, or why the item failed: -1207
        (more values than the capacity), -1205, or the server's status word
        (40 TMS_UNKNOWN_ITEM, 41 TMS_WRONG_TYPE, ...).
    end_status
        The status with which the server ended the stream (30: no more
        events), or 0 when the read stopped at its maximum.
    source
        {"domain": ..., "stream": ...}: what the events were read from
        (empty when not known).

    table["Bx"] and table.Bx give an item's column; len(table) is the number
    of events.

        >>> table = c.read_table(["Bx", "SPECTRUM", "MODE"], start="2024-03-01", end="2024-03-02")
        >>> table.Bx[:3], table.SPECTRUM.shape, table.MODE[0]
        >>> table.to_xarray().Bx.mean()
    """

    __slots__ = ("time", "ur8", "values", "lengths", "statuses", "end_status", "source", "_types")

    def __init__(self, time, ur8, values, lengths, statuses, end_status, source=None, types=None):
        super().__init__(time, ur8, values, lengths, statuses, end_status, dict(source or {}), dict(types or {}))

    @classmethod
    def _from_read(cls, items, read, source=None):
        names = [item[0] for item in items]
        return cls(read["time"], read["ur8"], dict(zip(names, read["values"])), dict(zip(names, read["lengths"])),
                   dict(zip(names, read["statuses"])), read["end_status"], source,
                   {item[0]: TYPE_NAMES[item[1]] for item in items})

    def item_type(self, name):
        """The type name of an item's column: "i4", "r4", "r8" or "char"."""
        if name in self._types:
            return self._types[name]
        column = self.values[name]
        return "char" if column.dtype == object else {"i": "i4", "f": "r8" if column.itemsize == 8 else "r4"}[
            column.dtype.kind]

    @property
    def items(self):
        """The item names, in the order of the read."""
        return tuple(self.values)

    def __len__(self):
        return len(self.ur8)

    def __contains__(self, name):
        return name in self.values

    def __repr__(self):
        columns = ", ".join(f"{name} {column.dtype}{list(column.shape)}" for name, column in self.values.items())
        return f"<brova.Table of {len(self)} events: {columns}>"

    def to_pandas(self):
        """A pandas.DataFrame indexed by time: one column per item of
        capacity 1 and per text, "name[i]" columns for wider items.

        pandas is not needed by brova otherwise; without it this raises
        ImportError.
        """
        pandas = _optional("pandas", "Table.to_pandas", "python3-pandas")
        columns = {}
        for name, column in self.values.items():
            if column.ndim == 2:
                for i in range(column.shape[1]):
                    columns[f"{name}[{i}]"] = column[:, i]
            else:
                columns[name] = column
        return pandas.DataFrame(columns, index=pandas.Index(self.time, name="time"))

    def plot(self, items=None, bins=2000):
        """A matplotlib Figure of the table's number items (or of `items`), one
        panel per item over the table's time span, reduced to at most `bins`
        bins of minimum, maximum and mean (see brova.quicklook).

            >>> table.plot(["Bx", "By", "Bz"]).savefig("day.png")
        """
        from . import quicklook

        return quicklook.plot_table(self, items, bins)

    def to_xarray(self):
        """An xarray.Dataset of the table, sharing the columns' memory where it can.

        A coordinate "time" (datetime64[ns]) with "ur8" beside it; one
        variable per item, along "time" and, for items of more than one value
        per event, a second dimension "<item>_index". Each variable's
        attributes give its item_type ("i4", "r4", "r8", "char"), capacity and
        the counts of its cell statuses (status_codes, status_counts); an item
        with failed cells also gets a variable "<item>_status" with the status
        of each cell (failed text cells hold ""), and an item whose events
        hold fewer values than its capacity "<item>_length". The dataset's
        attributes name the domain and stream and give end_status.

            >>> ds = table.to_xarray()
            >>> ds.Bx.sel(time="2024-03-01T12").mean()

        xarray (Debian: python3-xarray) is needed for this only.
        """
        xarray = _optional("xarray", "Table.to_xarray", "python3-xarray")
        coords = {"time": ("time", self.time.astype("datetime64[ns]")), "ur8": ("time", self.ur8)}
        variables = {}
        for name, column in self.values.items():
            statuses, lengths = self.statuses[name], self.lengths[name]
            dims = ("time",) if column.ndim == 1 else ("time", f"{name}_index")
            if column.dtype == object:
                failed = _np.equal(column, None)
                if failed.any():
                    column = _np.where(failed, "", column)
            capacity = 1 if column.ndim == 1 else column.shape[1]
            codes, counts = _np.unique(statuses, return_counts=True)
            attrs = {"item_type": self.item_type(name), "capacity": capacity,
                     "status_codes": codes.astype(_np.int32), "status_counts": counts.astype(_np.int64)}
            variables[name] = xarray.Variable(dims, column, attrs)
            if codes.any():
                variables[f"{name}_status"] = xarray.Variable(("time",), statuses)
            if column.ndim == 2 and (lengths != capacity).any():
                variables[f"{name}_length"] = xarray.Variable(("time",), lengths)
        attrs = {key: str(value) for key, value in self.source.items()}
        attrs["end_status"] = int(self.end_status)
        return xarray.Dataset(variables, coords=coords, attrs=attrs)

    def to_netcdf(self, path):
        """Writes the table to a netCDF-4 file at path, as to_xarray() gives it
        (xarray.open_dataset(path) reads it back). The file is written beside
        its place under another name and then moved there, so that a failed
        write leaves no half-written file. Needs xarray and netCDF4 (Debian:
        python3-xarray, python3-netcdf4).

            >>> table.to_netcdf("day.nc")
        """
        _optional("netCDF4", "Table.to_netcdf", "python3-netcdf4")
        dataset = self.to_xarray()
        path = _os.fspath(path)
        folder = _os.path.dirname(_os.path.abspath(path))
        fd, scratch = _tempfile.mkstemp(prefix=".brova-", suffix=".nc", dir=folder)
        _os.close(fd)
        try:
            dataset.to_netcdf(scratch, engine="netcdf4")
            _os.replace(scratch, path)
        except BaseException:
            _os.unlink(scratch)
            raise


def _optional(module, what, package):
    """An optional module that one method needs, or ImportError saying what to install."""
    try:
        return __import__(module)
    except ImportError as e:
        raise ImportError(f"{what} needs {module}, which brova does not install: "
                          f"install it (Debian: {package})") from e


class Event(_Record):
    """One event of Connection.events().

    index is the event's place in the read (from 0); time its datetime64[ms],
    ur8 its UR8; values {item name: value}: a NumPy scalar for numbers of
    capacity 1 (None when the item gave no value), an array of the values for
    wider ones, a str for texts (None when the item failed); lengths and
    statuses as in Table. event["Bx"] and event.Bx give an item's value.
    """

    __slots__ = ("index", "time", "ur8", "values", "lengths", "statuses")

    def __repr__(self):
        values = ", ".join(f"{name}={value!r}" for name, value in self.values.items())
        return f"<brova.Event {self.index} at {self.time}: {values}>"


def table_events(table, first_index):
    """The rows of a Table as Events, numbered from first_index."""
    columns = [(name, table.values[name], table.lengths[name], table.statuses[name]) for name in table.values]
    for row in range(len(table)):
        values, lengths, statuses = {}, {}, {}
        for name, column, length, status in columns:
            n = int(length[row])
            if column.ndim == 2:
                values[name] = column[row, :n]
            elif column.dtype == object or n > 0:
                values[name] = column[row]
            else:
                values[name] = None
            lengths[name] = n
            statuses[name] = int(status[row])
        yield Event(first_index + row, table.time[row], float(table.ur8[row]), values, lengths, statuses)
