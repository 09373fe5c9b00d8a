"""The Python sides of bench_python (bench/python_bench.cpp), which drives
them from an interpreter embedded in the benchmark. Each read times itself
around the calls measured, as the C++ sides do.
"""

import time

import brova

DOMAIN = "demo sc1 mag survey"
STREAM = "MAG_SURVEY_2024_061_0000.tmd"


class TableRead:
    """read_table of `events` events of the items from the stream's start."""

    def __init__(self, port, items, events):
        self.connection = brova.connect(DOMAIN, server="127.0.0.1", port=port, threaded=True)
        self.items = items
        self.events = events
        self.table = None

    def read(self):
        self.connection.select_stream(STREAM)
        start = time.perf_counter()
        self.table = self.connection.read_table(self.items, max_events=self.events)
        return time.perf_counter() - start

    def checksum(self):
        """Events, the sums of Bx and FRAME and the bytes of MODE, to compare with the C++ side."""
        t = self.table
        return [len(t), float(t.Bx.sum()), float(t.FRAME.sum()), float(sum(len(m) for m in t.MODE))]


class SingleRead:
    """`calls` reads of Bx on the stream's first event."""

    def __init__(self, port, calls):
        self.connection = brova.connect(DOMAIN, server="127.0.0.1", port=port, threaded=True)
        self.connection.select_stream(STREAM)
        self.connection.find_event()
        self.calls = calls
        self.value = None

    def read(self):
        read = self.connection.read
        start = time.perf_counter()
        for _ in range(self.calls):
            values = read("Bx", "r8")
        seconds = time.perf_counter() - start
        self.value = float(values[0])
        return seconds
