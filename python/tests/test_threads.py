"""Threads: calls that wait for the server, and the end of a dropped
connection, let other Python threads run; threads with connections of their
own read at once and see only their own failures."""

import gc
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import brova
from conftest import CMD_CLOSE, build_path, process_environment, response

MAG_DOMAIN = "demo sc1 mag survey"


def test_other_threads_run_while_a_read_waits_for_the_server(server, start_relay):
    # 20 ms each way: every request waits 40 ms for its reply.
    relay = start_relay(server.port, 20)
    state = {"done": False, "error": None}

    def read():
        try:
            with brova.connect("demo sc1 mag survey", server="127.0.0.1", port=relay.port, threaded=True) as c:
                c.select_stream("MAG_LIVE.daq")
                state["start"] = time.monotonic()
                # One request at a time: 3 round trips per event, about 1 s in all.
                state["table"] = c.read_table(["Bx:r8"], max_events=8, window=1)
                state["end"] = time.monotonic()
                c.find_event()
                state["single"] = c.read("Bx")
        except BaseException as e:  # reported by the main thread
            state["error"] = e
        finally:
            state["done"] = True

    reader = threading.Thread(target=read)
    reader.start()
    # A thread that held the GIL through the read would stop this loop for
    # the whole read; the longest pause between two turns shows it.
    turns, last, longest_pause = 0, time.monotonic(), 0.0
    while not state["done"]:
        now = time.monotonic()
        longest_pause = max(longest_pause, now - last)
        last = now
        turns += 1
    reader.join()
    assert state["error"] is None
    assert len(state["table"]) == 8 and state["single"].shape == (1,)
    read_time = state["end"] - state["start"]
    assert read_time > 0.5, "the relay did not delay the read"
    assert longest_pause < read_time / 4, (longest_pause, read_time, turns)


class Heartbeat:
    """A thread that beats every 10 ms; longest_pause() is the longest time
    between two beats in a span, which a thread holding the GIL stretches."""

    def __init__(self):
        self.beats = [time.monotonic()]
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopping.wait(0.01):
            self.beats.append(time.monotonic())

    def stop(self):
        self.stopping.set()
        self.thread.join()

    def longest_pause(self, start, end):
        beats = [b for b in self.beats if start <= b <= end]
        return max((b - a for a, b in zip(beats, beats[1:])), default=end - start)


@pytest.mark.parametrize("drop", ["del", "garbage collection"])
def test_dropping_a_connection_while_another_thread_reads_keeps_python_running(server, start_relay, open_fds,
                                                                               drop):
    relay = start_relay(server.port, 20)
    reading, state = threading.Event(), {}

    def read():
        with brova.connect(MAG_DOMAIN, server="127.0.0.1", port=relay.port, threaded=True) as c:
            c.select_stream("MAG_LIVE.daq")
            reading.set()
            # One request at a time through the relay: about 1 s, in the library.
            state["table"] = c.read_table(["Bx:r8"], max_events=8, window=1)
            state["read_end"] = time.monotonic()

    idle = brova.connect(MAG_DOMAIN, server="127.0.0.1", port=server.port, threaded=True)
    heartbeat = Heartbeat()
    reader = threading.Thread(target=read)
    reader.start()
    reading.wait(10)
    time.sleep(0.2)
    fds = open_fds()
    dropped = time.monotonic()
    if drop == "del":
        del idle
    else:
        idle.cycle = idle
        del idle
        gc.collect()
    returned = time.monotonic()
    fds_after_drop = open_fds()
    reader.join()
    heartbeat.stop()
    assert len(state["table"]) == 8
    assert returned < state["read_end"], "dropping the connection waited for the other thread's read"
    assert heartbeat.longest_pause(dropped, state["read_end"]) < (state["read_end"] - dropped) / 4
    assert fds_after_drop == fds - 1


# Drops a connection to a peer that never answers the close request, and
# says how long that took.
DROP_CHILD = """
import gc, sys, time
import brova
c = brova.connect("demo sc1 mag survey", server="127.0.0.1", port=int(sys.argv[1]), threaded=True)
start = time.monotonic()
if sys.argv[2] == "gc":
    c.cycle = c
    del c
    gc.collect()
else:
    del c
print(time.monotonic() - start, flush=True)
"""


@pytest.mark.parametrize("drop", ["del", "gc"])
def test_dropping_a_connection_whose_server_ignores_the_close_ends(scripted_peer, drop):
    peer = scripted_peer(lambda command, payload: None if command == CMD_CLOSE else response())
    child = subprocess.run([sys.executable, "-c", DROP_CHILD, str(peer.port), drop], capture_output=True,
                           text=True, timeout=60)
    assert child.returncode == 0, child.stderr
    assert CMD_CLOSE in peer.commands
    assert float(child.stdout) < 30


def refused_port():
    """A loopback port that nothing listens on (bound, then let go)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="module")
def two_servers(start_child, tmp_path_factory):
    """The shared sample data server, and one serving the first day of the
    magnetometer alone: a stream of the other days is known to the first only."""
    sample = pathlib.Path(build_path("BROVA_SAMPLE_DATA_DIR"))
    data = tmp_path_factory.mktemp("one-day")
    shutil.copytree(sample / "demo/sc1/mag/survey/2024-061", data / "demo/sc1/mag/survey/2024-061")
    day_only = start_child(build_path("BROVA_TMSERVER"), "--host", "127.0.0.1", "--port", "0", "--data", str(data),
                           "--quiet", "--die-with-parent")
    everything = start_child(build_path("BROVA_TMSERVER"), "--host", "127.0.0.1", "--port", "0", "--data",
                             str(sample), "--quiet", "--die-with-parent")
    return everything, day_only


THREAD_ITEMS = ["Bx:r8", "FRAME:i4", "MODE:char"]
FIRST_DAY, SECOND_DAY = "MAG_SURVEY_2024_061_0000.tmd", "MAG_SURVEY_2024_062_0000.tmd"


def test_threads_with_their_own_connections_see_only_their_own_failures(two_servers):
    everything, day_only = two_servers
    with brova.connect(MAG_DOMAIN, server="127.0.0.1", port=everything.port, threaded=True) as c:
        c.select_stream(FIRST_DAY)
        expected = c.read_table(THREAD_ITEMS, max_events=300)
    threads, rounds = 8, 12
    start_together = threading.Barrier(threads)
    environment, seen_by_c = dict(os.environ), process_environment()
    errors = {}

    def run(i):
        # Half to each server, set-up of both kinds, and a port nobody serves.
        server = (everything, day_only)[i % 2]
        nobody = refused_port()
        with brova.connect(MAG_DOMAIN, server="127.0.0.1", port=server.port, threaded=i % 4 < 2) as c:
            start_together.wait(30)
            for r in range(rounds):
                c.select_stream(FIRST_DAY)
                table = c.read_table(THREAD_ITEMS, max_events=300)
                assert np.array_equal(table.Bx, expected.Bx) and list(table.MODE) == list(expected.MODE)

                # A failure the library finds on this connection, with this
                # thread's numbers in its message and in the thread's record.
                when = 15400 + i + r / 1024
                with pytest.raises(brova.Error) as failed:
                    c.select_time_range(when, when, closed="left")
                assert failed.value.code == brova.ERR_BAD_PARAMETER
                assert f"Time range {when:.17g} to {when:.17g}" in failed.value.message
                assert c.error_stack("message") == failed.value.message

                # One with a text of this thread's, outside any connection.
                text = f"2024-02-30T{i:02d}:{r:02d}:00"
                with pytest.raises(brova.Error) as failed:
                    brova.parse_time(text)
                assert failed.value.code == brova.ERR_TIME_PARSE and text in failed.value.message
                assert failed.value.detail == ""
                assert c.error_stack("message") == failed.value.message

                # The server's refusal: the one-day server knows no second day.
                if server is day_only:
                    with pytest.raises(brova.ServerError) as failed:
                        c.select_stream(SECOND_DAY)
                    assert failed.value.code == 20 and SECOND_DAY in failed.value.message
                else:
                    c.select_stream(SECOND_DAY)
                    assert c.find_event()

                # A connection that fails, to this thread's own dead port.
                with pytest.raises(brova.Error) as failed:
                    brova.connect(MAG_DOMAIN, server="127.0.0.1", port=nobody, threaded=True, timeout=10)
                assert failed.value.code == brova.ERR_CONNECT
                assert failed.value.detail == f"cannot connect to 127.0.0.1 port {nobody}: Connection refused"

    def guarded(i):
        try:
            run(i)
        except BaseException as e:  # reported by the main thread
            errors[i] = e
            start_together.abort()

    workers = [threading.Thread(target=guarded, args=(i,)) for i in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join(240)
    assert not any(worker.is_alive() for worker in workers)
    assert not errors, errors
    assert dict(os.environ) == environment and process_environment() == seen_by_c


def test_a_connection_in_a_call_of_another_thread_refuses_at_once(server, start_relay):
    relay = start_relay(server.port, 20)
    with brova.connect(MAG_DOMAIN, server="127.0.0.1", port=relay.port, threaded=True) as c:
        c.select_stream("MAG_LIVE.daq")
        reading, state = threading.Event(), {}

        def read():
            reading.set()
            # One request at a time through the relay: about 1 s.
            state["table"] = c.read_table(["Bx:r8"], max_events=8, window=1)

        reader = threading.Thread(target=read)
        reader.start()
        reading.wait(10)
        time.sleep(0.2)
        asked = time.monotonic()
        with pytest.raises(brova.Error) as refused:
            c.noop()
        refused_after = time.monotonic() - asked
        reader.join()
        assert refused.value.code == brova.ERR_BAD_PARAMETER
        assert "another thread" in refused.value.message
        assert refused_after < 0.1
        # The other thread's read went on undisturbed, and the connection still serves.
        assert len(state["table"]) == 8
        c.noop()
