"""Calls that wait for the server let other Python threads run."""

import threading
import time

import brova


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
