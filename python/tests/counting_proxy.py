#!/usr/bin/python3
"""A loopback proxy in front of tmserver that counts what reaches the
server: connections open at once (the most there were) and request frames
by command. Connections must use the one-connection set-up (threaded=True):
the two-step set-up names the server's own data port.

It runs as a program of its own (a proxy thread in the test's process would
need the GIL, which a brova call may hold while it waits for the proxy):

    counting_proxy.py --port-file F --target-port N [--no-requests]

writes "<proxy port> <control port>" to F; a line "counts" on the control
port gets the counts as one line of JSON, "reset" starts them again.
SIGTERM ends it, and so does the end of its parent.
"""

import argparse
import collections
import json
import os
import socket
import struct
import sys
import threading
import time


#: The command of a time-range selection; its payload is two big-endian UR8.
TIME_RANGE = 16


class CountingProxy:
    def __init__(self, target_port, count_requests=True):
        self.target_port = target_port
        self.count_requests = count_requests
        self.lock = threading.Lock()
        self.open = 0
        self.most_open = 0
        self.connections = 0
        self.requests = collections.Counter()
        self.ranges = []
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.sockets = []
        self.live = set()  # client sockets not yet closed by their client
        self.threads = []
        self.stopping = False
        self.acceptor = threading.Thread(target=self._accept, daemon=True)
        self.acceptor.start()

    def reset(self):
        with self.lock:
            self.most_open = self.open
            self.connections = 0
            self.requests.clear()
            self.ranges.clear()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = socket.create_connection(("127.0.0.1", self.target_port))
            with self.lock:
                if self.stopping:
                    client.close()
                    server.close()
                    return
                # A client that closed its connection before this one connected
                # is gone, although its thread may not have seen it yet.
                for other in list(self.live):
                    try:
                        if other.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b"":
                            self._end(other)
                    except (BlockingIOError, InterruptedError):
                        pass
                    except OSError:
                        self._end(other)
                self.live.add(client)
                self.open += 1
                self.connections += 1
                self.most_open = max(self.most_open, self.open)
                self.sockets += [client, server]
            pair = [client, server]
            for source, sink, upstream in ((client, server, True), (server, client, False)):
                t = threading.Thread(target=self._pipe, args=(source, sink, upstream, pair), daemon=True)
                t.start()
                self.threads.append(t)

    def _end(self, client):
        # Under self.lock.
        if client in self.live:
            self.live.discard(client)
            self.open -= 1

    def _pipe(self, source, sink, upstream, pair):
        pending = b""
        try:
            while True:
                data = source.recv(1 << 16)
                if not data:
                    break
                if upstream and self.count_requests:
                    pending = self._count(pending + data)
                sink.sendall(data)
        except OSError:
            pass
        finally:
            try:
                sink.shutdown(socket.SHUT_WR)
            except OSError:
                pass
            with self.lock:
                if upstream:
                    self._end(pair[0])
                # The second of the two pipes to end closes both sockets.
                pair.append(None)
                if len(pair) == 4 and not self.stopping:
                    for s in pair[:2]:
                        self.sockets.remove(s)
                        s.close()

    def _count(self, data):
        # Request frames: a 4-byte big-endian length N, then N bytes
        # (the command byte and the payload).
        at, counts, ranges = 0, collections.Counter(), []
        while len(data) - at >= 5:
            length = struct.unpack_from(">I", data, at)[0]
            if len(data) - at < 4 + length:
                break
            command = data[at + 4]
            counts[command] += 1
            if command == TIME_RANGE and length == 17:
                ranges.append(struct.unpack_from(">dd", data, at + 5))
            at += 4 + length
        with self.lock:
            self.requests.update(counts)
            self.ranges += ranges
        return data[at:]

    def stop(self):
        with self.lock:
            self.stopping = True
            sockets = list(self.sockets)
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        for s in sockets:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        for t in self.threads:
            t.join(timeout=10)
        self.acceptor.join(timeout=10)
        for s in sockets:
            s.close()


class Counts:
    """The test's side of the control port."""

    def __init__(self, control_port):
        self.control_port = control_port

    def _ask(self, line):
        with socket.create_connection(("127.0.0.1", self.control_port), timeout=30) as s:
            s.sendall(line.encode() + b"\n")
            return json.loads(s.makefile().readline())

    def get(self):
        """{"most_open", "open", "connections", "requests": {command: count},
        "ranges": [[start, end] of each time-range selection]}."""
        counts = self._ask("counts")
        counts["requests"] = {int(k): v for k, v in counts["requests"].items()}
        return counts

    def reset(self):
        self._ask("reset")


def _serve_control(proxy, listener):
    while True:
        connection, _ = listener.accept()
        with connection, connection.makefile("rw") as f:
            command = f.readline().strip()
            if command == "reset":
                proxy.reset()
            with proxy.lock:
                answer = {"most_open": proxy.most_open, "open": proxy.open, "connections": proxy.connections,
                          "requests": dict(proxy.requests), "ranges": list(proxy.ranges)}
            f.write(json.dumps(answer) + "\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--target-port", type=int, required=True)
    parser.add_argument("--no-requests", action="store_true")
    args = parser.parse_args()
    proxy = CountingProxy(args.target_port, count_requests=not args.no_requests)
    control = socket.create_server(("127.0.0.1", 0))
    threading.Thread(target=_serve_control, args=(proxy, control), daemon=True).start()
    partial = args.port_file + ".partial"
    with open(partial, "w") as f:
        f.write(f"{proxy.port} {control.getsockname()[1]}\n")
    os.replace(partial, args.port_file)
    parent = os.getppid()
    while os.getppid() == parent:
        time.sleep(0.2)
    sys.exit(0)


if __name__ == "__main__":
    main()
