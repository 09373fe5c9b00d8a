#!/usr/bin/env python3
"""A scripted telemetry server whose stream ends on a failure.

    failing_end_peer.py PORT_FILE [EVENTS [STATUS]]

Listens on a free 127.0.0.1 port (written to PORT_FILE), takes one
single-connection client after another, and serves a stream of EVENTS events
(default 2) one second apart from 2024-03-01 with one R8 item "X" (the event's
number); the find after the last event is answered with STATUS (default 23,
a stream that changed under the server) instead of 30. Ends by itself after
30 s, or at once when no client comes for 10 s.
"""
import socket
import struct
import sys
import time

FIRST = 15400.0
NAMES = {23: "TMS_CORRUPT_STREAM", 30: "TMS_NO_MORE_EVENTS", 31: "TMS_NO_EVENT"}
MESSAGES = {23: "The stream file changed since it was selected", 31: "No event found yet"}


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def serve(conn, events, end_status):
    nxt, current, last_status = 0, None, 0
    while True:
        length = struct.unpack(">I", read_exact(conn, 4))[0]
        frame = read_exact(conn, length)
        command, payload = frame[0], frame[1:]
        status, data = 0, b""
        if command == 5:                        # find the next event
            if nxt >= events:
                status = end_status
            else:
                current, nxt = nxt, nxt + 1
        elif command == 13:                     # the position
            data = struct.pack(">d", FIRST + (current if current is not None else nxt) / 86400)
        elif command == 14:                     # set the position
            nxt, current = max(0, round((struct.unpack(">d", payload)[0] - FIRST) * 86400)), None
        elif command == 8:                      # item X as R8
            status, data = (31, b"") if current is None else (0, struct.pack(">d", float(current)))
        elif command == 2:                      # the error stack of the last failure
            selector = payload.decode()
            texts = {"code": str(last_status), "name": NAMES.get(last_status, ""),
                     "message": MESSAGES.get(last_status, ""), "description": MESSAGES.get(last_status, "")}
            data = texts.get(selector, "").encode()
        elif command == 1:                      # help: no topics here
            status = 50
        if command != 2 and status != 0:
            last_status = status
        conn.sendall(struct.pack(">Ii", 4 + len(data), status) + data)
        if command == 11:
            return


def main():
    port_file = sys.argv[1]
    events = int(sys.argv[2]) if len(sys.argv) > 2 else 2
    end_status = int(sys.argv[3]) if len(sys.argv) > 3 else 23
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    listener.settimeout(10)
    with open(port_file, "w") as f:
        f.write(str(listener.getsockname()[1]))
    ends = time.monotonic() + 30
    while time.monotonic() < ends:
        try:
            conn, _ = listener.accept()
        except socket.timeout:
            return
        conn.settimeout(10)
        try:
            serve(conn, events, end_status)
        except (EOFError, OSError):
            pass
        finally:
            conn.close()


if __name__ == "__main__":
    main()
