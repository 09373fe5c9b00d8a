"""Calls that wait for the server, and the end of a dropped connection, let
other Python threads run."""

import gc
import subprocess
import sys
import threading
import time

import pytest

import brova
from conftest import CMD_CLOSE, response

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
