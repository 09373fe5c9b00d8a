"""A time range of a domain as a Dask DataFrame (or an xarray Dataset backed
by Dask arrays), read in time partitions, each by the bulk reader over a
connection of its own.

    import brova.dask

    frame = brova.dask.read_dataframe("demo sc1 mag survey", ["Bx:r8", "By:r8", "Bz:r8", "MODE"],
                                      "2024-03-01", "2024-03-04", partition="1h",
                                      server="tm.example.org", port=5009)
    hourly = frame.Bx.resample("1h").mean().compute()

The partitions are half-open time ranges, start <= time < end, cut on whole
multiples of `partition` counted from 1970-01-01 UTC, so the frame's
divisions are known (frame.loc["2024-03-02"] reads only that day's
partitions) and together the partitions hold exactly the events that one
read of the range start <= time < end gives (an event less than half a
millisecond before a boundary shows the boundary's time, Table.time being to
the millisecond, while it belongs to the partition before). The frame is
indexed by the event time (`time`) with a column per item as
Table.to_pandas makes them, and with statuses=True an int32 column "<item>.status" per item (0, or why
the item failed for that event; see Table.statuses).

It runs on whatever Dask scheduler is current: threads (the default),
processes (dask.config.set(scheduler="processes")) or a dask.distributed
cluster (a distributed.Client made before compute: a LocalCluster, or a
scheduler address such as Client("tcp://head:8786") whose workers run on
many machines; each worker needs brova installed and must reach the server).

At most max_connections partitions are read at once from one server
(host:port), whatever the number of threads, processes or workers:

- on a dask.distributed worker, by a distributed.Semaphore that the
  scheduler holds for the whole cluster, named after the server and the cap;
- elsewhere (threads, processes of one machine), by max_connections lock
  files per server in BROVA_SLOT_DIR (default: <temp>/brova-slots-<uid>); a
  partition reads while it holds an flock on one of them, which the system
  gives back when the holder ends, however it ends.

cache=PATH (or a brova.cache.Cache) reads the partitions through the
fragment cache of brova.cache; offline=True reads only that cache.
"""

import contextlib
import fcntl
import hashlib
import os
import random
import sys
import tempfile
import time

from . import _brova
from . import _ranges
from . import cache as _cache
from ._connection import Connection, _domain_names
from ._table import parse_items, resolve_items
from ._time import to_ur8


#: Where the lock files that bound connections on one machine are made,
#: unless BROVA_SLOT_DIR names another folder.
SLOT_DIR_VARIABLE = "BROVA_SLOT_DIR"


def read_dataframe(domain, items, start, end, partition="1h", server=None, port=None, site=None, threaded=None,
                   timeout=None, max_connections=4, cache=None, offline=False, statuses=False):
    """The events of `domain` with start <= time < end as a dask.dataframe.

    domain, items
        As brova.connect and Connection.read_table take them. Items without
        a type are typed once, from the server (from the cache when offline),
        so that every partition has the same columns.
    start, end
        The time range (UR8, datetime, datetime64 or text).
    partition
        The length of a partition: a text pandas reads ("1h", "6h", "1d"),
        a timedelta or seconds.
    server, port, site, threaded, timeout
        Where and how each partition connects, as in brova.connect.
    max_connections
        Partitions read at once from the server, at most (see the module).
    cache, offline
        A cache folder or brova.cache.Cache to read through; offline=True
        reads it alone.
    statuses
        True: a column "<item>.status" per item.
    """
    plan = _Plan(domain, items, start, end, partition, server, port, site, threaded, timeout, max_connections,
                 cache, offline, statuses)
    return _dataframe(plan)


def _dataframe(plan):
    import dask.dataframe as dd
    import pandas

    bounds, divisions = plan.partitions()
    meta = plan.frame(_ranges.empty_table(plan.items))
    return dd.from_map(_PartitionReader(plan), list(zip(bounds[:-1], bounds[1:])), meta=meta,
                       divisions=[pandas.Timestamp(ms, unit="ms") for ms in divisions], label="brova-read",
                       token=plan.token(), enforce_metadata=False)


def read_xarray(domain, items, start, end, partition="1h", server=None, port=None, site=None, threaded=None,
                timeout=None, max_connections=4, cache=None, offline=False, statuses=False):
    """The events of read_dataframe (same arguments) as an xarray.Dataset of
    Dask arrays along `time`: a variable per item (an item of capacity above
    1 as time x <item>_index), and "<item>.status" with statuses=True.

    The partitions are read once and kept (persisted) by the scheduler, as
    an array needs the length of every chunk."""
    import xarray

    plan = _Plan(domain, items, start, end, partition, server, port, site, threaded, timeout, max_connections,
                 cache, offline, statuses)
    frame = _dataframe(plan).persist()
    lengths = tuple(int(n) for n in frame.map_partitions(len).compute())
    variables = {}
    for name, _, capacity in plan.items:
        columns = [f"{name}[{i}]" for i in range(capacity)] if name not in frame.columns else name
        if isinstance(columns, str):
            variables[name] = (("time",), frame[name].to_dask_array(lengths=lengths))
        else:
            variables[name] = (("time", f"{name}_index"), frame[columns].to_dask_array(lengths=lengths))
        if plan.statuses:
            variables[f"{name}.status"] = (("time",), frame[f"{name}.status"].to_dask_array(lengths=lengths))
    return xarray.Dataset(variables, coords={"time": frame.index.compute().values})


class _Plan:
    """What every partition needs to read itself; plain values, so that it
    travels to processes and to the workers of a cluster."""

    def __init__(self, domain, items, start, end, partition, server, port, site, threaded, timeout, max_connections,
                 cache, offline, statuses):
        self.domain = tuple(_domain_names(domain))
        self.start, self.end = to_ur8(start), to_ur8(end)
        _ranges.check_range(self.start, self.end)
        self.period = _ranges.period_ms(partition)
        if isinstance(max_connections, bool) or not isinstance(max_connections, int) or max_connections < 1:
            _brova.fail(_brova.ERR_BAD_PARAMETER,
                        f"max_connections must be an integer of 1 or more, not {max_connections!r}")
        self.max_connections = max_connections
        self.server, self.port, self.site, self.threaded, self.timeout = server, port, site, threaded, timeout
        self.server_key = _cache.server_key(site, server, port)
        self.cache = _cache.open_cache(cache) if cache is not None else None
        if offline and self.cache is None:
            _brova.fail(_brova.ERR_BAD_PARAMETER, "offline=True reads a cache: give cache=PATH")
        self.offline = bool(offline)
        self.statuses = bool(statuses)
        self.items = self._resolve(parse_items(items))

    def _resolve(self, parsed):
        if all(kind is not None for _, kind, _ in parsed):
            return resolve_items(parsed, None)
        if self.offline:
            described = self.cache.described_items(self.server_key, self.domain)
            return resolve_items(parsed, lambda: {n: (t, c - 1 if t == _brova.ITEM_CHAR else c)
                                                  for n, (t, c) in described.items()})
        with self.connection() as c:
            c.select_time_range(self.start, self.end, closed="left")
            return resolve_items(parsed, c.items)

    @contextlib.contextmanager
    def connection(self):
        """A connection to the server while holding one of its connection slots."""
        with connection_slot(self.server_key, self.max_connections):
            c = Connection(self.domain, site=self.site, server=self.server, port=self.port, threaded=self.threaded,
                           timeout=self.timeout)
            try:
                yield c
            finally:
                c.close()

    def partitions(self):
        """The UR8 bounds of the partitions and their divisions (milliseconds since 1970)."""
        first, last = _ranges.ms_of(self.start), _ranges.ms_of(self.end)
        inner = range((first // self.period + 1) * self.period, last, self.period)
        bounds = [self.start] + [_ranges.grid_ur8(ms) for ms in inner] + [self.end]
        return bounds, [first, *inner, last]

    def token(self):
        cache = None if self.cache is None else (self.cache.path, self.cache.fragment_ms)
        text = repr((self.domain, self.items, self.start, self.end, self.period, self.server_key, self.threaded,
                     cache, self.offline, self.statuses))
        return hashlib.sha256(text.encode()).hexdigest()[:32]

    def read(self, start, end):
        if self.offline:
            return self.cache.read(self.server_key, self.domain, self.items, start, end)
        with self.connection() as c:
            if self.cache is not None:
                return self.cache.read(self.server_key, self.domain, self.items, start, end, connection=c)
            return _ranges.read_range(c, self.items, start, end)

    def frame(self, table):
        frame = table.to_pandas()
        if self.statuses:
            for name, status in table.statuses.items():
                frame[f"{name}.status"] = status
        return frame


class _PartitionReader:
    """The function of dd.from_map: reads one partition (a pair of UR8 bounds)."""

    def __init__(self, plan):
        self.plan = plan

    def __call__(self, bounds):
        return self.plan.frame(self.plan.read(*bounds))


@contextlib.contextmanager
def connection_slot(server, limit):
    """Holds one of `limit` connection slots of `server` (host:port) for the
    block: cluster-wide on a dask.distributed worker, else machine-wide."""
    worker = _distributed_worker()
    if worker is not None:
        from distributed import Semaphore

        with Semaphore(max_leases=limit, name=f"brova-connections {server} {limit}"):
            yield
        return
    with _file_slot(server, limit):
        yield


def _distributed_worker():
    if "distributed" not in sys.modules:
        return None
    from distributed import get_worker

    try:
        return get_worker()
    except ValueError:
        return None


def slot_dir():
    """The folder of the lock files that bound connections on this machine."""
    return os.environ.get(SLOT_DIR_VARIABLE) or os.path.join(tempfile.gettempdir(), f"brova-slots-{os.getuid()}")


@contextlib.contextmanager
def _file_slot(server, limit):
    folder = slot_dir()
    os.makedirs(folder, mode=0o700, exist_ok=True)
    base = os.path.join(folder, hashlib.sha256(server.encode()).hexdigest()[:16])
    delay = 0.001
    while True:
        # Slots in a random order, so that waiting holders spread over them.
        for i in random.sample(range(limit), limit):
            fd = os.open(f"{base}.{i}.lock", os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                os.close(fd)
                continue
            try:
                yield
            finally:
                os.close(fd)
            return
        time.sleep(delay * (1 + random.random()))
        delay = min(delay * 2, 0.05)
