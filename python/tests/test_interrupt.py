"""Ctrl-C while a call waits for the server: KeyboardInterrupt at once, and
the connection closed."""

import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

from conftest import CMD_NOOP, response

# Waits in one call, as the case says, and reports how it ended and what
# became of the connection.
CHILD = """
import sys
import brova
port, case, timeout = int(sys.argv[1]), sys.argv[2], float(sys.argv[3]) or None
c = None
try:
    if case == "connect":
        print("waiting", flush=True)
        brova.connect("demo sc1 mag survey", server="127.0.0.1", port=port, threaded=True, timeout=timeout)
    else:
        c = brova.connect("demo sc1 mag survey", server="127.0.0.1", port=port, threaded=True, timeout=timeout)
        if case == "bulk read":
            c.select_stream("MAG_LIVE.daq")
        print("waiting", flush=True)
        if case == "single call":
            c.noop()
        else:
            c.read_table(["Bx:r8", "FRAME:i4"], window=1)
    print("not interrupted", flush=True)
except KeyboardInterrupt:
    print("interrupted", "closed" if c is None or c.closed else "open", flush=True)
    if c is not None:
        try:
            c.noop()
        except brova.Error as e:
            print("then", e.code, flush=True)
"""


@pytest.fixture
def silent_listener():
    """A port that takes connections and never answers."""
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        yield listener.getsockname()[1]


@pytest.mark.parametrize("timeout", [0, 60], ids=["no time-out", "time-out"])
@pytest.mark.parametrize("case", ["connect", "single call", "bulk read"])
def test_ctrl_c_ends_a_wait_at_once_and_closes_the_connection(case, timeout, silent_listener, scripted_peer,
                                                              server, start_relay):
    if case == "connect":
        port = silent_listener
    elif case == "single call":
        port = scripted_peer(lambda command, payload: None if command == CMD_NOOP else response()).port
    else:
        # A day of events, one request at a time through a 10 ms round trip.
        port = start_relay(server.port, 5).port
    child = subprocess.Popen([sys.executable, "-c", CHILD, str(port), case, str(timeout)], stdout=subprocess.PIPE,
                             text=True)
    # A child that ignores SIGINT is ended after 20 s, and the test fails.
    deadline = threading.Timer(20, child.kill)
    deadline.start()
    try:
        assert child.stdout.readline() == "waiting\n"
        time.sleep(0.3)
        child.send_signal(signal.SIGINT)
        sent = time.monotonic()
        ended = child.stdout.readline()
        took = time.monotonic() - sent
        rest = child.stdout.read()
        assert child.wait() == 0
    finally:
        deadline.cancel()
        if child.poll() is None:
            child.kill()
            child.wait()
    assert ended == "interrupted closed\n"
    assert took < 5, f"KeyboardInterrupt came {took:.2f} s after SIGINT"
    assert rest == ("" if case == "connect" else "then -1100\n")
