"""Fixtures of the brova package tests: tmserver with the sample data on a
free loopback port, a client home with the error texts and a private HOME.

The build tells where things are (python/tests/tests.cmake sets them):
BROVA_TMSERVER, BROVA_SAMPLE_DATA_DIR, BROVA_ERROR_DB, BROVA_DELAY_RELAY.
"""

import ctypes
import os
import shutil
import signal
import socket
import struct
import subprocess
import threading
import time

import pytest

import brova

# Settings the library reads from the environment; a test that needs one sets it.
CLIENT_SETTINGS = ("KORVEL_Server", "KORVEL_TM", "KORVEL_SERVER_THREADED", "KORVEL_TM_TIMEOUT")


def build_path(name):
    value = os.environ.get(name)
    if not value:
        pytest.fail(f"{name} is not set: run the tests through ctest (python/tests/tests.cmake)")
    return value


def clear_client_settings():
    """Removes the client settings from the process environment: os.environ
    and the C library's view of it, which connect(server=, port=) changes
    behind os.environ's back."""
    for name in CLIENT_SETTINGS:
        os.environ.pop(name, None)
        os.unsetenv(name)


def process_environment():
    """The client settings as the C library sees them (getenv), which may
    differ from os.environ: a change made by C code does not show there."""
    getenv = ctypes.CDLL(None).getenv
    getenv.restype = ctypes.c_char_p
    getenv.argtypes = [ctypes.c_char_p]
    return {name: getenv(name.encode()) for name in CLIENT_SETTINGS}


class Child:
    """A helper program started with --port-file; ended by stop()."""

    def __init__(self, args, port_file):
        self.process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError(f"{args[0]} ended during start-up with {self.process.returncode}")
            try:
                with open(port_file) as f:
                    words = f.read().split()
                if words:
                    self.ports = [int(w) for w in words]
                    return
            except FileNotFoundError:
                pass
            time.sleep(0.02)
        self.stop()
        raise RuntimeError(f"{args[0]} did not come up within 20 s")

    @property
    def port(self):
        return self.ports[0]

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


@pytest.fixture(scope="session")
def start_child(tmp_path_factory):
    """start_child(program, *args): starts a helper program with
    --port-file in a scratch folder and args; each ends with the session."""
    started = []

    def start(program, *args):
        port_file = tmp_path_factory.mktemp("child") / "port"
        child = Child([program, "--port-file", str(port_file), *args], port_file)
        started.append(child)
        return child

    yield start
    for child in started:
        child.stop()


@pytest.fixture(scope="session")
def start_server(start_child):
    """start_server(): a tmserver of its own serving the sample data on
    127.0.0.1 (.port is its main port, .stop() ends it)."""
    return lambda: start_child(build_path("BROVA_TMSERVER"), "--host", "127.0.0.1", "--port", "0", "--data",
                               build_path("BROVA_SAMPLE_DATA_DIR"), "--quiet", "--die-with-parent")


@pytest.fixture(scope="session")
def server(start_server):
    """The tmserver that the tests share."""
    return start_server()


@pytest.fixture(scope="session")
def start_relay(start_child):
    """start_relay(port, delay_ms): delay_relay in front of a port."""
    return lambda target_port, delay_ms: start_child(build_path("BROVA_DELAY_RELAY"), "--target-port",
                                                     str(target_port), "--delay-ms", str(delay_ms),
                                                     "--max-seconds", "120")


@pytest.fixture(scope="session", autouse=True)
def client_home(tmp_path_factory):
    """KORVEL_Brova_Client_Home with config/BrovaErrorDB.xml, and no client settings."""
    home = tmp_path_factory.mktemp("client")
    (home / "config").mkdir()
    shutil.copy(build_path("BROVA_ERROR_DB"), home / "config" / "BrovaErrorDB.xml")
    os.environ["KORVEL_Brova_Client_Home"] = str(home)
    clear_client_settings()
    return home


@pytest.fixture(autouse=True)
def private_home(tmp_path, monkeypatch):
    """Each test has a HOME of its own, so the user's site file is never touched."""
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    return home


@pytest.fixture
def connect(server):
    """connect(domain, **options) to the test server; closes what it opened."""
    opened = []

    def open_connection(domain="demo sc1 mag survey", **options):
        options.setdefault("server", "127.0.0.1")
        options.setdefault("port", server.port)
        connection = brova.connect(domain, **options)
        opened.append(connection)
        return connection

    yield open_connection
    for connection in opened:
        connection.close()


@pytest.fixture
def open_fds():
    """open_fds(): the number of descriptors this process has open."""
    return lambda: len(os.listdir("/proc/self/fd"))


# Command codes and the response frame of the protocol, for scripted peers.
CMD_DOMAIN, CMD_FIND_EVENT, CMD_CLOSE, CMD_NOOP, CMD_CONNECT_THREADED = 3, 5, 11, 15, 21


def response(status=0, data=b""):
    """A response frame: length word (status word + data), status word, data."""
    return struct.pack(">Ii", 4 + len(data), status) + data


class ScriptedPeer:
    """A loopback peer that reads request frames and answers each with
    reply(command, payload): a response frame, or None to stay silent (it
    keeps reading). The default reply accepts the threaded set-up and the
    domain and answers every other request with status 0 and no data."""

    def __init__(self, reply=None):
        self.reply = reply or (lambda command, payload: response())
        self.commands = []
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.listener.settimeout(0.1)
        self.port = self.listener.getsockname()[1]
        self.stopping = threading.Event()
        self.threads = [threading.Thread(target=self._accept, daemon=True)]
        self.threads[0].start()

    def _accept(self):
        while not self.stopping.is_set():
            try:
                peer, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            thread = threading.Thread(target=self._serve, args=(peer,), daemon=True)
            self.threads.append(thread)
            thread.start()

    def _read(self, peer, size):
        data = b""
        while len(data) < size and not self.stopping.is_set():
            try:
                chunk = peer.recv(size - len(data))
            except socket.timeout:
                continue
            if not chunk:
                return None
            data += chunk
        return data if len(data) == size else None

    def _serve(self, peer):
        peer.settimeout(0.1)
        with peer:
            while True:
                header = self._read(peer, 4)
                if header is None:
                    return
                frame = self._read(peer, struct.unpack(">I", header)[0])
                if frame is None:
                    return
                self.commands.append(frame[0])
                answer = self.reply(frame[0], frame[1:])
                if answer is not None:
                    peer.sendall(answer)

    def stop(self):
        self.stopping.set()
        self.listener.close()
        for thread in self.threads:
            thread.join(5)


@pytest.fixture
def scripted_peer():
    """scripted_peer(reply=None): a ScriptedPeer, stopped at the end of the test."""
    peers = []

    def start(reply=None):
        peers.append(ScriptedPeer(reply))
        return peers[-1]

    yield start
    for peer in peers:
        peer.stop()
