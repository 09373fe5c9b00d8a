"""A local cache of time-range reads, in fixed time fragments on disk.

    import brova

    with brova.connect("demo sc1 mag survey", server="tm.example.org", cache="~/.cache/brova") as c:
        day = c.read_table(["Bx:r8", "MODE"], start="2024-03-01", end="2024-03-01 23:59:59.999")
    # Later, with or without the server:
    with brova.connect("demo sc1 mag survey", server="tm.example.org", cache="~/.cache/brova",
                       offline=True) as c:
        hour = c.read_table(["Bx:r8", "MODE"], start="2024-03-01 12:00", end="2024-03-01 13:00")

Turned on by connect(..., cache=PATH) or the environment variable
BROVA_CACHE (a folder), it serves the time-range reads of a connection
(read_table with start and end, or read_table after select_time_range) and
those of brova.dask. Reads of a named stream always go to the server.

A range is cut into fragments of fixed length (one hour by default, counted
from 1970-01-01 UTC), each a half-open time range start <= time < end. A read
takes the fragments it has and fetches the missing ones, adjacent missing
fragments in one bulk read; the table it gives is the one the server gives
for the range. A fragment reaching past the last event of the domain at the
time it was read may still grow: it is kept, marked not final, and fetched
again by the next read with the server. offline=True reads only the cache (no
connection is made) and fails with CacheMiss, listing the missing fragments,
when one is missing; it does use fragments that are not final.

Fragments are keyed by the server (host:port), the domain, the items with
their types and capacities, and the fragment length: reading other items, or
the same ones with other types, fetches again.

The files: one folder per key below PATH/v1 (its key.json says what it
holds), and in it one file per fragment, named by its start time
(2024-03-01T12:00:00.000.npz). A fragment is a ZIP archive of NumPy .npy
arrays (numpy.load reads it; any ZIP tool opens it) with a manifest.json:

- manifest.json: format "brova-cache-fragment", version 1, server, domain,
  items [{name, type (i4, r4, r8, char), capacity}], fragment_ms, start_ms
  and end_ms (milliseconds since 1970), start_ur8 and end_ur8 (the fragment
  holds the events with start_ur8 <= time < end_ur8), events, final, fetched
  (UTC time of the read);
- ur8.npy: the event times (float64 UR8), and time.npy the same as
  datetime64[ms] (to the nearest millisecond, as Table.time);
- per item i (in the manifest's order): item<i>.lengths.npy and
  item<i>.statuses.npy (int32, as Table.lengths and Table.statuses), and
  item<i>.values.npy (numbers: events x capacity, or events when the
  capacity is 1), or for texts item<i>.utf8.npy (uint8, the texts one after
  the other, UTF-8 with undecodable bytes kept as they came) and
  item<i>.offsets.npy (int64, events + 1: text e is utf8[offsets[e]:offsets[e+1]];
  a cell whose length is 0 holds no text, None in Table.values).

Each fragment is written to PATH/tmp, flushed to disk, then renamed into
place: a reader, or a program killed at any moment, finds the old fragment or
the complete new one. The cache keeps at most max_bytes (10 GiB by default)
by removing the fragments used least recently; a read marks the fragments it
uses. Several processes may share one cache.
"""

import ast
import contextlib
import datetime as _dt
import hashlib
import json
import os
import secrets
import struct
import time
import zipfile

import numpy as np

from . import _args, _brova
from . import _ranges
from ._connection import Connection, _domain_names
from ._errors import Error
from ._table import Table, parse_items, resolve_items
from ._time import to_ur8


#: The length of a fragment unless the Cache is given another.
DEFAULT_FRAGMENT = "1h"
#: The size the cache keeps to unless the Cache is given another.
DEFAULT_MAX_BYTES = 10 * 2**30
#: The value of "format" in every fragment's manifest, and its version.
FORMAT = "brova-cache-fragment"
FORMAT_VERSION = 1

_TYPE_NAMES = {_brova.ITEM_I4: "i4", _brova.ITEM_R4: "r4", _brova.ITEM_R8: "r8", _brova.ITEM_CHAR: "char"}
_TYPE_CODES = {name: code for code, name in _TYPE_NAMES.items()}
_DEFAULT_PORT = 5009


class CacheMiss(Error):
    """An offline read needs fragments that the cache does not hold.

    missing lists them as (start, end) pairs of numpy.datetime64[ms]."""

    def __init__(self, missing):
        self.missing = missing
        shown = ", ".join(f"{start} to {end}" for start, end in missing[:10])
        more = f" and {len(missing) - 10} more" if len(missing) > 10 else ""
        super().__init__(_brova.ERR_NO_DATA, "TM_ERR_NO_DATA",
                         f"Offline: {len(missing)} fragment(s) of the range are not in the cache: {shown}{more}",
                         "An offline read found fragments missing from the cache; read them once with the server.")


class Cache:
    """A cache folder: Cache(path, max_bytes=DEFAULT_MAX_BYTES, fragment="1h").

    path is created when missing. max_bytes caps the size of the fragments
    (None: no cap); fragment is the fragment length (a text pandas reads, a
    timedelta, or seconds). connect(cache=...) takes a Cache or a path.
    """

    def __init__(self, path, max_bytes=DEFAULT_MAX_BYTES, fragment=DEFAULT_FRAGMENT):
        if not isinstance(path, (str, os.PathLike)):
            _brova.fail(_brova.ERR_BAD_PARAMETER, f"A cache is a folder, not {path!r}")
        if max_bytes is not None and (isinstance(max_bytes, bool) or not isinstance(max_bytes, int)
                                      or max_bytes < 0):
            _brova.fail(_brova.ERR_BAD_PARAMETER,
                        f"max_bytes must be an integer of 0 or more, or None, not {max_bytes!r}")
        self.path = os.path.abspath(os.path.expanduser(os.fspath(path)))
        self.max_bytes = max_bytes
        self.fragment_ms = _ranges.period_ms(fragment)
        self._tmp = os.path.join(self.path, "tmp")
        self._root = os.path.join(self.path, "v1")
        os.makedirs(self._tmp, exist_ok=True)
        os.makedirs(self._root, exist_ok=True)

    def __repr__(self):
        cap = "no cap" if self.max_bytes is None else f"at most {self.max_bytes} bytes"
        return f"<brova.cache.Cache {self.path}: {self.fragment_ms} ms fragments, {cap}>"

    # -- what is on disk

    def _fragments(self):
        """(path, size, last use in ns) of every fragment."""
        found = []
        for key in _listdir(self._root):
            folder = os.path.join(self._root, key)
            for name in _listdir(folder):
                if name.endswith(".npz"):
                    path = os.path.join(folder, name)
                    try:
                        st = os.stat(path)
                    except FileNotFoundError:
                        continue
                    found.append((path, st.st_size, st.st_mtime_ns))
        return found

    def size(self):
        """Bytes of the fragments in the cache."""
        return sum(size for _, size, _ in self._fragments())

    def fragments(self):
        """The paths of the fragments in the cache."""
        return sorted(path for path, _, _ in self._fragments())

    def clear(self):
        """Removes every fragment."""
        self.evict(0)

    def evict(self, max_bytes=None):
        """Removes the fragments used least recently until the cache holds at
        most max_bytes (default: the cache's cap); also the files of writes
        that a killed program left behind."""
        self._remove_orphans()
        limit = self.max_bytes if max_bytes is None else max_bytes
        if limit is None:
            return
        fragments = self._fragments()
        total = sum(size for _, size, _ in fragments)
        for path, size, _ in sorted(fragments, key=lambda f: f[2]):
            if total <= limit:
                break
            try:
                os.unlink(path)
            except FileNotFoundError:
                pass
            total -= size

    def _remove_orphans(self):
        # A write in progress is named <pid>-<random>.partial; a name whose
        # process has ended is what a kill left.
        for name in _listdir(self._tmp):
            pid = name.split("-", 1)[0]
            if pid.isdigit() and int(pid) != os.getpid() and not _alive(int(pid)):
                try:
                    os.unlink(os.path.join(self._tmp, name))
                except FileNotFoundError:
                    pass

    # -- keys and fragment files

    def _folder(self, key):
        text = json.dumps(key, sort_keys=True)
        folder = os.path.join(self._root, hashlib.sha256(text.encode()).hexdigest()[:24])
        if not os.path.exists(os.path.join(folder, "key.json")):
            os.makedirs(folder, exist_ok=True)
            self._write_atomic(os.path.join(folder, "key.json"), lambda f: f.write(text.encode() + b"\n"))
        return folder

    def _write_atomic(self, path, write, sync_folder=True):
        temp = os.path.join(self._tmp, f"{os.getpid()}-{secrets.token_hex(8)}.partial")
        fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o644)
        try:
            with os.fdopen(fd, "wb") as f:
                write(f)
                f.flush()
                os.fsync(f.fileno())
            os.replace(temp, path)
        except BaseException:
            try:
                os.unlink(temp)
            except FileNotFoundError:
                pass
            raise
        if sync_folder:
            _fsync_folder(os.path.dirname(path))
        now = time.time_ns()
        os.utime(path, ns=(now, now))

    def _store(self, path, key, k, table, final):
        items = key["items"]
        manifest = {
            "format": FORMAT, "version": FORMAT_VERSION, "server": key["server"], "domain": key["domain"],
            "items": [{"name": n, "type": t, "capacity": c} for n, t, c in items],
            "fragment_ms": self.fragment_ms, "start_ms": k * self.fragment_ms, "end_ms": (k + 1) * self.fragment_ms,
            "start_ur8": _ranges.grid_ur8(k * self.fragment_ms),
            "end_ur8": _ranges.grid_ur8((k + 1) * self.fragment_ms),
            "events": len(table), "final": bool(final),
            "fetched": _dt.datetime.now(_dt.timezone.utc).isoformat(timespec="milliseconds"),
        }

        def write(f):
            with zipfile.ZipFile(f, "w", zipfile.ZIP_STORED) as z:
                z.writestr("manifest.json", json.dumps(manifest, indent=1) + "\n")
                _put(z, "ur8", np.ascontiguousarray(table.ur8, dtype=np.float64))
                _put(z, "time", np.ascontiguousarray(table.time, dtype="datetime64[ms]"))
                for i, (name, kind, _) in enumerate(items):
                    _put(z, f"item{i}.lengths", table.lengths[name])
                    _put(z, f"item{i}.statuses", table.statuses[name])
                    if kind == "char":
                        texts = [b"" if t is None else t.encode("utf-8", "surrogateescape")
                                 for t in table.values[name]]
                        offsets = np.zeros(len(texts) + 1, dtype=np.int64)
                        np.cumsum([len(t) for t in texts], out=offsets[1:])
                        _put(z, f"item{i}.utf8", np.frombuffer(b"".join(texts), dtype=np.uint8))
                        _put(z, f"item{i}.offsets", offsets)
                    else:
                        _put(z, f"item{i}.values", table.values[name])

        self._write_atomic(path, write, sync_folder=False)

    def _load(self, path, key):
        """(Table, final) of a fragment file, or None when it is missing or
        does not hold what the key says."""
        try:
            with zipfile.ZipFile(path) as z:
                manifest = json.loads(z.read("manifest.json"))
                items = [(i["name"], i["type"], i["capacity"]) for i in manifest["items"]]
                if (manifest.get("format") != FORMAT or manifest.get("version") != FORMAT_VERSION
                        or items != [tuple(i) for i in key["items"]]):
                    return None
                events = manifest["events"]
                ur8 = _get(z, "ur8", np.float64, (events,))
                times = _get(z, "time", np.dtype("datetime64[ms]"), (events,))
                values, lengths, statuses = {}, {}, {}
                for i, (name, kind, capacity) in enumerate(items):
                    lengths[name] = _get(z, f"item{i}.lengths", np.int32, (events,))
                    statuses[name] = _get(z, f"item{i}.statuses", np.int32, (events,))
                    if kind == "char":
                        raw = _get(z, f"item{i}.utf8", np.uint8, None).tobytes()
                        offsets = _get(z, f"item{i}.offsets", np.int64, (events + 1,))
                        values[name] = _texts(raw, offsets, lengths[name])
                    else:
                        shape = (events, capacity) if capacity > 1 else (events,)
                        values[name] = _get(z, f"item{i}.values", _ranges._TYPE_DTYPES[_TYPE_CODES[kind]], shape)
        except (OSError, KeyError, ValueError, TypeError, zipfile.BadZipFile):
            return None
        table = Table(times, ur8, values, lengths, statuses, _ranges.NO_MORE_EVENTS)
        return table, bool(manifest["final"])

    # -- reads

    def read(self, server, domain, items, start, end, connection=None, closed="left"):
        """The table of the domain's events from start to end (UR8; end
        excluded when closed is "left", included when "both") of the resolved
        items [(name, type, capacity)], from the fragments in the cache and,
        through `connection` (None: offline), from the server for the missing
        ones."""
        key = {"server": server, "domain": list(domain), "selection": "time range",
               "items": sorted([name, _TYPE_NAMES[kind], capacity] for name, kind, capacity in items),
               "fragment_ms": self.fragment_ms}
        folder = self._folder(key)
        span = _ranges.cells(start, end, self.fragment_ms, closed)
        pieces, missing = {}, []
        for k in span:
            path = os.path.join(folder, _fragment_name(k, self.fragment_ms))
            loaded = self._load(path, key)
            if loaded is not None and (loaded[1] or connection is None):
                pieces[k] = loaded[0]
                _touch(path)
            else:
                missing.append(k)
        if missing and connection is None:
            period = self.fragment_ms
            raise CacheMiss([(np.datetime64(k * period, "ms"), np.datetime64((k + 1) * period, "ms")) for k in missing])
        fetched = False
        for run in _runs(missing):
            pieces.update(self._fetch(connection, folder, key, items, run))
            fetched = True
        if fetched and self.max_bytes is not None:
            self.evict()
        table = _ranges.concat([pieces[k] for k in span], [(n, _TYPE_CODES[t], c) for n, t, c in key["items"]])
        keep = (table.ur8 >= start) & ((table.ur8 < end) if closed == "left" else (table.ur8 <= end))
        if not keep.all():
            table = _ranges.rows(table, keep)
        names = [item[0] for item in items]
        return Table(table.time, table.ur8, {n: table.values[n] for n in names}, {n: table.lengths[n] for n in names},
                     {n: table.statuses[n] for n in names}, table.end_status)

    def _fetch(self, connection, folder, key, items, run):
        """Reads the fragments k of `run` (adjacent) in one bulk read and stores them."""
        period = self.fragment_ms
        bounds = [_ranges.grid_ur8(k * period) for k in range(run[0], run[-1] + 2)]
        table = _ranges.read_range(connection, items, bounds[0], bounds[-1])
        # What lies beyond the last fragment tells which fragments may still grow.
        if _ranges.events_from(connection, bounds[-1]):
            growing_from = bounds[-1]
        else:
            growing_from = table.ur8.max() if len(table) else -np.inf
        pieces = {}
        for i, k in enumerate(run):
            inside = (table.ur8 >= bounds[i]) & (table.ur8 < bounds[i + 1])
            piece = _ranges.rows(table, inside)
            final = bounds[i + 1] <= growing_from
            self._store(os.path.join(folder, _fragment_name(k, period)), key, k, piece, final)
            pieces[k] = piece
        # The renames reach the disk together.
        _fsync_folder(folder)
        return pieces

    def described_items(self, server, domain):
        """{name: (type, capacity)} of the items cached for a server and
        domain, for typing the items of an offline read."""
        described = {}
        for name in _listdir(self._root):
            try:
                with open(os.path.join(self._root, name, "key.json"), "rb") as f:
                    key = json.loads(f.read())
            except (OSError, ValueError):
                continue
            if key.get("server") == server and key.get("domain") == list(domain):
                for item, kind, capacity in key.get("items", []):
                    described.setdefault(item, (_TYPE_CODES[kind], capacity))
        return described


def _put(z, name, array):
    with z.open(name + ".npy", "w", force_zip64=True) as f:
        np.lib.format.write_array(f, np.ascontiguousarray(array), allow_pickle=False)


def _get(z, name, dtype, shape):
    # The .npy header is read here: numpy's reader runs Python's tokenizer
    # over every header, which costs more than the columns of a fragment.
    data = z.read(name + ".npy")
    if data[:6] != b"\x93NUMPY" or data[6] not in (1, 2, 3):
        raise ValueError(f"{name}: not a .npy array")
    if data[6] == 1:
        size, start = struct.unpack_from("<H", data, 8)[0], 10
    else:
        size, start = struct.unpack_from("<I", data, 8)[0], 12
    header = ast.literal_eval(data[start:start + size].decode("latin1"))
    if not isinstance(header, dict) or header.get("fortran_order") is not False:
        raise ValueError(f"{name}: not a C-ordered array")
    # A bytearray, so that the columns can be written to as a read's are.
    array = np.frombuffer(bytearray(data), dtype=np.dtype(header["descr"]), offset=start + size)
    if array.dtype != dtype or array.dtype.hasobject or (shape is not None and tuple(header["shape"]) != shape):
        raise ValueError(f"{name}: {array.dtype}{header['shape']}")
    return array.reshape(header["shape"])


def _texts(raw, offsets, lengths):
    """The object column of texts: each cell's bytes decoded, None where its length is 0."""
    texts = np.empty(len(lengths), dtype=object)
    bounds = offsets.tolist()
    if raw.isascii():
        # Bytes and characters line up: one decode for the whole column.
        whole = raw.decode("ascii")
        texts[:] = [whole[a:b] if n > 0 else None for a, b, n in zip(bounds, bounds[1:], lengths.tolist())]
    else:
        texts[:] = [raw[a:b].decode("utf-8", "surrogateescape") if n > 0 else None
                    for a, b, n in zip(bounds, bounds[1:], lengths.tolist())]
    return texts


def _fragment_name(k, period):
    return f"{np.datetime64(k * period, 'ms')}.npz"


def _runs(indices):
    runs = []
    for k in indices:
        if runs and runs[-1][-1] == k - 1:
            runs[-1].append(k)
        else:
            runs.append([k])
    return runs


def _listdir(path):
    try:
        return os.listdir(path)
    except FileNotFoundError:
        return []


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def _touch(path):
    now = time.time_ns()
    try:
        os.utime(path, ns=(now, now))
    except FileNotFoundError:
        pass


def _fsync_folder(path):
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def open_cache(cache):
    """The Cache of connect(cache=...): a Cache, a folder, or None for the
    folder in BROVA_CACHE (None when that is not set either)."""
    if cache is None:
        cache = os.environ.get("BROVA_CACHE") or None
        if cache is None:
            return None
    return cache if isinstance(cache, Cache) else Cache(cache)


def server_key(site=None, server=None, port=None):
    """host:port of the server a connection with these settings reaches:
    the server and port given, else the environment (KORVEL_Server,
    KORVEL_TM), else the site (the default site without one), as the library
    chooses them."""
    if server is not None:
        # A server given opens with explicit settings: its port, or the default.
        return f"{server}:{port if port is not None else _DEFAULT_PORT}"

    def setting(given, variable, key):
        if given is not None:
            return str(given)
        value = os.environ.get(variable)
        if value:
            return value
        try:
            return _brova.site_get(key, site)
        except Error:
            return None

    host = setting(server, "KORVEL_Server", "server") or "127.0.0.1"
    return f"{host}:{setting(port, 'KORVEL_TM', 'port') or _DEFAULT_PORT}"


class CachedConnection(Connection):
    """A brova.Connection whose time-range reads go through a Cache (made by
    connect(..., cache=...)). The read of a range from the cache leaves the
    server's stream where the selection put it."""

    def _attach(self, cache, server, domain):
        self._cache = cache
        self._server = server
        self._domain = tuple(domain)
        self._range = None
        return self

    @property
    def cache(self):
        """The Cache this connection reads through."""
        return self._cache

    # The range selected last (and which ends it holds), until anything else
    # moves the stream.
    def _select_time_range(self, start, end, half_open=False):
        super()._select_time_range(start, end, half_open)
        self._range = (start, end, "left" if half_open else "both")

    def select_stream(self, name):
        self._range = None
        super().select_stream(name)

    def find_event(self):
        self._range = None
        return super().find_event()

    def _set_position(self, ur8):
        self._range = None
        super()._set_position(ur8)

    # Typing untyped items looks at the first event and sets the position
    # back; the selected range still stands for the read that follows.
    def _first_event_items(self):
        selected = self._range
        described = super()._first_event_items()
        self._range = selected
        return described

    def _chunks(self, items, max_events, chunk, window):
        self._range = None
        return super()._chunks(items, max_events, chunk, window)

    def _read_table(self, items, max_events, window):
        selected, self._range = self._range, None
        if selected is None or max_events != -1:
            return super()._read_table(items, max_events, window)
        # The read holds the ends that the selection holds.
        start, end, closed = selected
        table = self._cache.read(self._server, self._domain, items, start, end, connection=self, closed=closed)
        return _as_read(table, items)


def _as_read(table, items):
    names = [item[0] for item in items]
    return {"time": table.time, "ur8": table.ur8, "values": [table.values[n] for n in names],
            "lengths": [table.lengths[n] for n in names], "statuses": [table.statuses[n] for n in names],
            "end_status": table.end_status}


class OfflineConnection(contextlib.AbstractContextManager):
    """The connection that connect(..., offline=True) gives: time-range reads
    from the cache alone, with no server. read_table(items, start=, end=), or
    select_time_range and read_table(items), as on a Connection; items
    without a type take the type cached for them. A missing fragment raises
    CacheMiss. Calls that need the server raise brova.Error -1100."""

    def __init__(self, domain, cache, server):
        self._domain = tuple(_domain_names(domain))
        self._cache = cache
        self._server = server
        self._range = None
        self.closed = False

    @property
    def cache(self):
        """The Cache this connection reads."""
        return self._cache

    def __repr__(self):
        return f"<brova.cache.OfflineConnection {self._server} {' '.join(self._domain)}: {self._cache.path}>"

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self.closed = True

    def select_time_range(self, start, end, closed="both"):
        """Selects the events from start to end for read_table (closed as in
        Connection.select_time_range)."""
        left = _args.half_open(closed)
        self._range = (to_ur8(start), to_ur8(end), "left" if left else "both")

    def read_table(self, items, start=None, end=None, max_events=None, window=None, closed="both"):
        """The events of a time range from the cache (see Connection.read_table);
        max_events and window are not taken."""
        if self.closed:
            _brova.fail(_brova.ERR_BAD_PARAMETER, "The connection is closed")
        if max_events is not None:
            _brova.fail(_brova.ERR_BAD_PARAMETER, "An offline read takes no max_events: it reads whole ranges")
        _args.time_range(start, end, closed)
        if start is not None:
            self.select_time_range(start, end, closed)
        if self._range is None:
            _brova.fail(_brova.ERR_BAD_PARAMETER, "An offline connection reads time ranges: select one first")
        described = self._cache.described_items(self._server, self._domain)
        items = resolve_items(parse_items(items), lambda: {n: (t, c - 1 if t == _brova.ITEM_CHAR else c)
                                                           for n, (t, c) in described.items()})
        first, last, ends = self._range
        return self._cache.read(self._server, self._domain, items, first, last, closed=ends)

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        _brova.fail(_brova.ERR_BAD_PARAMETER,
                    f"An offline connection reads time ranges from the cache only; {name} needs the server")


def connect(cache, domain, site=None, server=None, port=None, threaded=None, timeout=None, offline=False):
    """brova.connect with a Cache (see there)."""
    key = server_key(site, server, port)
    if offline:
        return OfflineConnection(domain, cache, key)
    connection = CachedConnection(domain, site=site, server=server, port=port, threaded=threaded, timeout=timeout)
    return connection._attach(cache, key, _domain_names(domain))

