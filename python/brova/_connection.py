"""Connections to a telemetry server: connect() and Connection."""

from . import _args, _brova
from ._table import Table, check_columns, parse_items, resolve_items, server_items, table_events
from ._time import format_iso, to_ur8, ur8_to_datetime64

#: Events of the first bulk call of Connection.chunks() and events().
DEFAULT_CHUNK = _brova.FIRST_CHUNK


def _domain_names(domain):
    if domain is None:
        _brova.fail(_brova.ERR_NULL_ARGUMENT, "Domain is None")
    names = domain.split() if isinstance(domain, str) else list(domain)
    if len(names) != 4 or not all(isinstance(name, str) for name in names):
        _brova.fail(_brova.ERR_BAD_PARAMETER,
                    "A domain is four names (mission, spacecraft, instrument, event), as a tuple or as one text "
                    f"with blanks between them, not {domain!r}")
    return names


def _count(value, what, default, low=0, high=_args.LONG_MAX):
    return default if value is None else _args.integer(value, what, low, high)


class Connection(_brova._Connection):
    """A connection to a telemetry server, with its domain selected.

    Made by brova.connect(). Use it as a context manager to have it closed
    at the end of the block; it is also closed when it is collected. Every
    failure raises brova.Error (a status word of the server: brova.ServerError).

    Threads: calls that wait for the server release the GIL, and calls on
    different connections run at once, so threads with a connection each
    read in parallel (open them with server= and port=, which touch nothing
    process-wide). A failure is raised from the calling thread's own record:
    a thread never sees another's failure. A connection serves one thread at
    a time: a call on it while another thread's call runs on it raises
    brova.Error (ERR_BAD_PARAMETER) at once, and leaves that other call
    alone.
    """

    def __init__(self, domain, site=None, server=None, port=None, threaded=None, timeout=None):
        mission, spacecraft, instrument, event = _domain_names(domain)
        # What the reads came from, for the attributes of what they give.
        self._source = {"domain": " ".join((mission, spacecraft, instrument, event))}
        port = None if port is None else _args.integer(port, "Port", 0, _args.INT_MAX)
        super().__init__(mission, spacecraft, instrument, event, site=site, server=server, port=port,
                         threaded=threaded, timeout_ms=_args.milliseconds(timeout))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __repr__(self):
        state = "closed" if self.closed else f"handle {self.handle}"
        return f"<brova.Connection {state}>"

    def select_stream(self, name):
        """Selects a stream (a .tmd file or a .daq list) of the domain by name.

            >>> c.select_stream("MAG_SURVEY_2024_061_0000.tmd")
        """
        super().select_stream(name)
        self._source["stream"] = name

    def select_time_range(self, start, end, closed="both"):
        """Selects the events from start to end of every stream of the domain,
        in time order. Times as UR8, datetime, datetime64 or text. closed:
        "both" takes the events at both ends; "left" takes start <= time < end,
        so that adjacent ranges (the end of one the start of the next) give
        every event exactly once.

            >>> c.select_time_range("2024-03-01T12:00", "2024-03-01T13:00", closed="left")
        """
        first, last = to_ur8(start), to_ur8(end)
        left = _args.half_open(closed)
        self._select_time_range(first, last, left)
        shown = f"time range {format_iso(first)} to {format_iso(last)}"
        self._source["stream"] = shown + (" (end excluded)" if left else "")

    def read(self, item, type="r8"):
        """The current event's item: a NumPy array of all its values (type
        "i4", "r4" or "r8", or the dtypes int32, float32, float64) or, for
        type "char" (or str), a str.

            >>> c.find_event()
            >>> c.read("Bx")[0], c.read("MODE", "char")
        """
        return super().read(item, type)

    def help(self, topic=""):
        """The server's help on a topic: "" (usage), "domains", "streams",
        "items", or a chooser URL.

            >>> print(c.help("streams"))
        """
        return super().help(topic)

    def error_stack(self, selector="message"):
        """One text about the last failure ("code", "name", "message",
        "description"): from the library's record after a failure the client
        found, else the server's about this connection.

            >>> c.error_stack("name")
        """
        return super().error_stack(selector)

    @property
    def position(self):
        """The stream position as UR8: the current event's time, or where the
        next search starts. Setting it (to a UR8, datetime, datetime64 or
        text) makes the next event found the first at or after it."""
        return self._position()

    @position.setter
    def position(self, when):
        self._set_position(to_ur8(when))

    @property
    def position_time(self):
        """The stream position as numpy.datetime64[ms]."""
        return ur8_to_datetime64(self._position())

    def set_timeout(self, seconds):
        """Bounds each later wait on this connection to `seconds` (0: no limit;
        a fraction of a millisecond counts as a whole one). A call that runs
        out of time raises brova.Error -1210; a time-out in the middle of an
        exchange leaves the connection unusable (close it)."""
        if seconds is None:
            _brova.fail(_brova.ERR_NULL_ARGUMENT, "Time-out is None")
        self._set_timeout(_args.milliseconds(seconds))

    def items(self):
        """The items of the selected stream as {name: (type, count)}: the type
        name ("i4", "r4", "r8" or "char") and the current event's number of
        values (bytes for a text), None before the first event. The pairs
        are named tuples (.type, .count).

            >>> c.find_event()
            >>> c.items()["SPECTRUM"]
            ItemInfo(type='r4', count=256)
        """
        return server_items(self.help("items"))

    def _first_event_items(self):
        # The items of the event that a read from here gives first: that
        # event is found for the help topic, and the position set back to
        # its time, where the read then starts.
        if not self.find_event():
            return self.items()
        first = self._position()
        described = self.items()
        self._set_position(first)
        return described

    def read_table(self, items, start=None, end=None, max_events=None, window=None, closed="both"):
        """Reads the events of the selected stream into a brova.Table.

        items
            A list of "name", "name:type", "name:type:capacity", (name, type)
            or (name, type, capacity); type as in read(). An item without a
            type is typed from the server's "items" help topic of the first
            event of the read (a number item then holds as many values as
            that event has, a text item at least 256 bytes); an item the
            stream does not have raises brova.Error naming it.
        start, end
            When given (both), the events of this time range are selected
            first (UR8, datetime, datetime64 or text); else the read starts
            after the current event of the selected stream.
        closed
            With start and end: "both" (start <= time <= end) or "left"
            (start <= time < end), for ranges that partition the events, as
            in select_time_range().
        max_events
            Events to read at most; None: to the end of the stream.
        window
            Requests kept in flight; None: the library's default (4096).

        An item that fails for an event does not end the read (see
        Table.statuses), but one that fails in every event read raises
        brova.Error naming it (the code or status of its first cell): a
        table never holds a column of nothing but failed cells. The end of
        the stream ends the read; any other failure raises brova.Error.

            >>> table = c.read_table(["Bx", "MODE:char"], start="2024-03-01", end="2024-03-01T01:00",
            ...                      closed="left")
            >>> table.Bx.mean(), table.MODE[0]
        """
        parsed = parse_items(items)
        self._select_range(start, end, closed)
        resolved = resolve_items(parsed, self._first_event_items)
        table = Table._from_read(resolved, self._read_table(
            resolved, _count(max_events, "max_events", _brova.BULK_ALL_EVENTS),
            _count(window, "window", 0, high=_brova.BULK_MAX_WINDOW)), dict(self._source))
        check_columns(table)
        return table

    def chunks(self, items, start=None, end=None, max_events=None, window=None, chunk=DEFAULT_CHUNK, closed="both"):
        """The events of the selected stream as brova.Tables, the first of at
        most `chunk` events, each later one of up to twice as many as the one
        before (up to 1,048,576 events, and fewer when their rows would take
        more than 64 MiB), so that a range of any length is gone through in
        bounded memory.
        Arguments, ends and failures as in events(); each Table is the
        read's own (the next chunk does not reuse it).

            >>> for table in c.chunks(["Bx"], start="2024-03-01", end="2024-03-08"):
            ...     total += table.Bx.sum()
        """
        parsed = parse_items(items)
        self._select_range(start, end, closed)
        resolved = resolve_items(parsed, self._first_event_items)
        remaining = _count(max_events, "max_events", _brova.BULK_ALL_EVENTS)
        window = _count(window, "window", 0, high=_brova.BULK_MAX_WINDOW)
        chunk = _count(chunk, "chunk", DEFAULT_CHUNK, low=1)
        return self._chunk_tables(resolved, self._chunks(resolved, remaining, chunk, window))

    def _chunk_tables(self, items, chunks):
        first = True
        while True:
            table = Table._from_read(items, chunks.next(), dict(self._source))
            if not len(table):
                return
            if first:
                check_columns(table)
                first = False
            yield table

    def events(self, items, start=None, end=None, max_events=None, window=None, chunk=DEFAULT_CHUNK, closed="both"):
        """The events of the selected stream one by one, as brova.Event, read
        a chunk per bulk call (`chunk` events first, growing as in chunks()),
        so that a stream of any length can be gone through. Arguments as in read_table; the time range is selected
        and the items typed at this call, the events read as the loop asks
        for them. The end of the stream ends the loop; another status that
        ends the stream is raised after the events before it, a failure of
        the read itself (a lost connection, a time-out) after the events of
        the chunks read before it. An item that fails in every event of the
        first chunk raises brova.Error before any event is given.

            >>> for event in c.events(["Bx", "MODE:char"], start="2024-03-01", end="2024-03-02"):
            ...     print(event.time, event.Bx, event.MODE)
        """
        return self._events(self.chunks(items, start, end, max_events, window, chunk, closed))

    @staticmethod
    def _events(chunks):
        taken = 0
        for table in chunks:
            yield from table_events(table, taken)
            taken += len(table)

    def _select_range(self, start, end, closed):
        _args.time_range(start, end, closed)
        if start is not None:
            self.select_time_range(start, end, closed)


def connect(domain, site=None, server=None, port=None, threaded=None, timeout=None, cache=None, offline=False):
    """Connects to a telemetry server and selects a domain; returns a Connection.

    domain
        Four names: a tuple ("demo", "sc1", "mag", "survey") or one text
        "demo sc1 mag survey".
    site
        A site of the site file ($HOME/.brovarc, see brova.sites()), which
        becomes the default site; its server and port are used unless the
        environment (KORVEL_Server, KORVEL_TM) says otherwise.
    server, port
        The server's host and port (instead of a site; the port defaults to
        5009). The connection is opened with these settings and those below
        alone: nothing is read from or written to the process environment
        or the site file, so threads may connect to different servers at
        once. With neither a site nor a server, the environment
        (KORVEL_Server, KORVEL_TM) and the default site say where to go; a
        port without a server raises brova.Error.
    threaded
        True: one connection serves set-up and data; False: a set-up
        connection names a data connection; None: False with a server, else
        as KORVEL_SERVER_THREADED or the site says.
    timeout
        Seconds that each wait for the server may take (0: no limit; a
        fraction of a millisecond counts as a whole one); None: no limit with
        a server, else KORVEL_TM_TIMEOUT or the site's `timeout` key.
    cache, offline
        A folder (or a brova.cache.Cache) through which the connection's
        time-range reads go; None: the folder in BROVA_CACHE, if set.
        offline=True reads that cache alone, without the server. See
        brova.cache.

    A number of the wrong kind or out of range (a port, a time-out, a
    count) raises brova.Error -1100 (TM_ERR_BAD_PARAMETER), as every
    argument the client refuses does.
    """
    from . import cache as caching

    store = caching.open_cache(cache)
    if store is not None:
        return caching.connect(store, domain, site=site, server=server, port=port, threaded=threaded,
                               timeout=timeout, offline=offline)
    if offline:
        _brova.fail(_brova.ERR_BAD_PARAMETER, "offline=True reads a cache: give cache=PATH or set BROVA_CACHE")
    return Connection(domain, site=site, server=server, port=port, threaded=threaded, timeout=timeout)
