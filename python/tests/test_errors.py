"""Every failure raises brova.Error with the code of the failure: the
client's own codes with the texts of the error database, the server's status
words as brova.ServerError with the server's texts."""

import math
import socket
import time

import numpy as np
import pytest

import brova
from conftest import CMD_DOMAIN, CMD_NOOP, response

ITEMS = ("test t1 items all", "TEST_ITEMS_2024_061_0000.tmd")


def on_items_event(connect):
    c = connect(ITEMS[0])
    c.select_stream(ITEMS[1])
    c.find_event()
    return c


# (what, call(connect) that fails, code, name)
CLIENT_FAILURES = [
    ("item name None", lambda connect: on_items_event(connect).read(None), -1001, "TM_ERR_NULL_ARGUMENT"),
    ("stream name None", lambda connect: connect().select_stream(None), -1001, "TM_ERR_NULL_ARGUMENT"),
    ("domain None", lambda connect: connect(None), -1001, "TM_ERR_NULL_ARGUMENT"),
    ("item type None", lambda connect: on_items_event(connect).read("R8", None), -1001, "TM_ERR_NULL_ARGUMENT"),
    ("item name not str", lambda connect: on_items_event(connect).read(8), -1100, "TM_ERR_BAD_PARAMETER"),
    ("NUL in a name", lambda connect: on_items_event(connect).read("R8\0x"), -1100, "TM_ERR_BAD_PARAMETER"),
    ("name beyond 256 bytes", lambda connect: connect().select_stream("x" * 300), -1100, "TM_ERR_BAD_PARAMETER"),
    ("unknown item type", lambda connect: on_items_event(connect).read("R8", "r16"), -1100,
     "TM_ERR_BAD_PARAMETER"),
    ("unsigned dtype", lambda connect: on_items_event(connect).read("R8", np.uint32), -1100,
     "TM_ERR_BAD_PARAMETER"),
    ("three-name domain", lambda connect: connect("demo sc1 mag"), -1100, "TM_ERR_BAD_PARAMETER"),
    ("site and server", lambda connect: connect(site="lab"), -1100, "TM_ERR_BAD_PARAMETER"),
    ("port out of range", lambda connect: connect(port=70000), -1100, "TM_ERR_BAD_PARAMETER"),
    ("negative time-out", lambda connect: connect(timeout=-1), -1100, "TM_ERR_BAD_PARAMETER"),
    ("negative max_events", lambda connect: connect().read_table(["Bx:r8"], max_events=-2), -1100,
     "TM_ERR_BAD_PARAMETER"),
    ("closed neither both nor left", lambda connect: connect().read_table(["Bx:r8"], start=15400.0, end=15401.0,
                                                                          closed="right"), -1100,
     "TM_ERR_BAD_PARAMETER"),
    ("closed left without a range", lambda connect: connect().read_table(["Bx:r8"], closed="left"), -1100,
     "TM_ERR_BAD_PARAMETER"),
    ("start without end", lambda connect: connect().read_table(["Bx:r8"], start=15400.0), -1100,
     "TM_ERR_BAD_PARAMETER"),
    ("capacity 0", lambda connect: connect().read_table([("Bx", "r8", 0)]), -1100, "TM_ERR_BAD_PARAMETER"),
    ("item twice", lambda connect: connect().read_table(["Bx:r8", "Bx:r4"]), -1100, "TM_ERR_BAD_PARAMETER"),
    ("window beyond the largest", lambda connect: connect().read_table(["Bx:r8"], window=10**6), -1100,
     "TM_ERR_BAD_PARAMETER"),
    ("untyped item the stream lacks", lambda connect: on_items_event(connect).read_table(["NOPE"]), -1100,
     "TM_ERR_BAD_PARAMETER"),
    ("time text", lambda connect: brova.parse_comparison("yesterday"), -1400, "TM_ERR_TIME_PARSE"),
    # Numbers of the wrong kind or beyond what the calls beneath take.
    *[(f"{what} {value!r:.20}", call(value), -1100, "TM_ERR_BAD_PARAMETER") for what, call, values in [
        ("port", lambda v: lambda connect: connect(port=v), [2**40, 5009.0, True, "5009", -2**63]),
        ("time-out of connect", lambda v: lambda connect: connect(timeout=v),
         [math.inf, math.nan, 1e12, "5", True, 10**400]),
        ("set_timeout", lambda v: lambda connect: connect().set_timeout(v), [-0.001, math.inf, 2**31, "1"]),
        ("max_events", lambda v: lambda connect: connect().read_table(["Bx:r8"], max_events=v), [2**64, 1.5]),
        ("window", lambda v: lambda connect: connect().read_table(["Bx:r8"], window=v), [2**31, -1, 2.0]),
        ("chunk", lambda v: lambda connect: list(connect().events(["Bx:r8"], chunk=v)), [0, 2**70, 1.0]),
        ("capacity", lambda v: lambda connect: connect().read_table([("Bx", "r8", v)]), [2.5, 2**40, "x"]),
        ("UR8 to datetime", lambda v: lambda connect: brova.ur8_to_datetime(v), ["x", 10**400, None]),
        ("UR8 to datetime64", lambda v: lambda connect: brova.ur8_to_datetime64(v), ["x", [1.0, "y"]]),
        ("time as a number", lambda v: lambda connect: brova.format_comparison(v), [10**400]),
        ("position", lambda v: lambda connect: setattr(connect(), "position", v), [10**400]),
    ] for value in values],
    ("UR8 not finite", lambda connect: brova.ur8_to_datetime(math.nan), -1401, "TM_ERR_TIME_RANGE"),
    ("UR8 beyond datetime", lambda connect: brova.ur8_to_datetime(1e7), -1401, "TM_ERR_TIME_RANGE"),
]


@pytest.mark.parametrize("what, call, code, name", CLIENT_FAILURES, ids=[c[0] for c in CLIENT_FAILURES])
def test_client_failures_raise_error_with_their_code(connect, what, call, code, name):
    with pytest.raises(brova.Error) as raised:
        call(connect)
    error = raised.value
    assert type(error) is brova.Error
    assert (error.code, error.name) == (code, name)
    assert error.message and error.description
    assert str(error).startswith(f"{name} ({code}): ")


# (what, call(connect) that fails, status word, name)
SERVER_FAILURES = [
    ("unknown domain", lambda connect: connect("demo sc1 nothing here"), 11, "TMS_UNKNOWN_DOMAIN"),
    ("unknown stream", lambda connect: connect().select_stream("NO_SUCH.tmd"), 20, "TMS_UNKNOWN_STREAM"),
    ("event before a stream", lambda connect: connect().find_event(), 24, "TMS_NO_STREAM"),
    ("reversed time range", lambda connect: connect().select_time_range(15401.0, 15400.0), 25,
     "TMS_BAD_TIME_RANGE"),
    ("time range without data", lambda connect: connect().select_time_range(10.0, 11.0), 26,
     "TMS_NO_DATA_IN_RANGE"),
    ("item before an event", lambda connect: (lambda c: (c.select_stream(ITEMS[1]), c.read("R8")))(
        connect(ITEMS[0])), 31, "TMS_NO_EVENT"),
    ("position not finite", lambda connect: setattr(on_items_event(connect), "position", math.inf), 32,
     "TMS_BAD_TIME"),
    ("unknown item", lambda connect: on_items_event(connect).read("NOPE"), 40, "TMS_UNKNOWN_ITEM"),
    ("text as numbers", lambda connect: on_items_event(connect).read("TEXT", "r8"), 41, "TMS_WRONG_TYPE"),
    ("numbers as text", lambda connect: on_items_event(connect).read("R8", "char"), 41, "TMS_WRONG_TYPE"),
    ("unknown help topic", lambda connect: connect().help("weather"), 50, "TMS_UNKNOWN_TOPIC"),
]


@pytest.mark.parametrize("what, call, status, name", SERVER_FAILURES, ids=[c[0] for c in SERVER_FAILURES])
def test_server_status_words_raise_server_error_with_the_servers_texts(connect, what, call, status, name):
    with pytest.raises(brova.ServerError) as raised:
        call(connect)
    error = raised.value
    assert (error.code, error.status, error.name) == (status, status, name)
    assert error.message and error.description
    assert isinstance(error, brova.Error)


def test_a_server_that_refuses_the_connection_gives_1201_naming_host_port_and_reason():
    # A bound socket that does not listen: the port is ours, and refuses.
    with socket.socket() as closed_port:
        closed_port.bind(("127.0.0.1", 0))
        port = closed_port.getsockname()[1]
        with pytest.raises(brova.Error) as raised:
            brova.connect("demo sc1 mag survey", server="127.0.0.1", port=port)
    error = raised.value
    assert (error.code, error.name) == (-1201, "TM_ERR_CONNECT")
    assert error.detail == f"cannot connect to 127.0.0.1 port {port}: Connection refused"
    # The library's message stays as it is; the exception's text has both.
    assert error.message == "Could not make setup connection to server 127.0.0.1"
    assert str(error) == f"TM_ERR_CONNECT (-1201): {error.message} ({error.detail})"


@pytest.mark.parametrize("threaded", [True, False])
def test_a_server_that_never_answers_times_out_with_1210(threaded, open_fds):
    before = open_fds()
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen(4)
        with pytest.raises(brova.Error) as raised:
            brova.connect("demo sc1 mag survey", server="127.0.0.1", port=silent.getsockname()[1],
                          threaded=threaded, timeout=0.2)
        port = silent.getsockname()[1]
    assert (raised.value.code, raised.value.name) == (-1210, "TM_ERR_TIMEOUT")
    assert raised.value.detail == f"the server at 127.0.0.1 port {port} did not complete the set-up"
    assert open_fds() == before


@pytest.mark.parametrize("how", ["connect", "set_timeout"])
def test_a_time_out_below_a_millisecond_still_bounds_the_wait(scripted_peer, how):
    # The peer answers the domain request (connect) or a no-op (set_timeout)
    # only after 300 ms; a limit rounded down to 0 would mean none.
    slow = CMD_DOMAIN if how == "connect" else CMD_NOOP

    def reply(command, payload):
        if command == slow:
            time.sleep(0.3)
        return response()

    peer = scripted_peer(reply)
    with pytest.raises(brova.Error) as raised:
        if how == "connect":
            brova.connect("demo sc1 mag survey", server="127.0.0.1", port=peer.port, threaded=True,
                          timeout=0.0004)
        else:
            with brova.connect("demo sc1 mag survey", server="127.0.0.1", port=peer.port, threaded=True) as c:
                c.set_timeout(0.0004)
                c.noop()
    assert raised.value.code == -1210


def test_an_item_that_fails_among_good_cells_gives_its_status_per_event(connect):
    c = connect()
    c.select_stream("MAG_LIVE.daq")
    # The first 600 events are in mode CALIBRATION, too long for 8 bytes.
    table = c.read_table([("MODE", "char", 8), ("FRAME", "i4")], max_events=700)
    assert table.statuses["MODE"].tolist() == [-1207] * 600 + [0] * 100
    assert table.lengths["MODE"].tolist() == [0] * 600 + [7] * 100
    assert table.MODE.tolist() == [None] * 600 + ["NORMAL"] * 100


def test_the_package_names_each_client_code_as_the_error_database_does():
    codes = {name: getattr(brova, name) for name in brova.__all__ if name.startswith("ERR_")}
    assert len(codes) == len(set(codes.values())) == 19
    for name, code in codes.items():
        with pytest.raises(brova.Error) as raised:
            brova._brova.fail(code, "checking the name")
        assert (raised.value.code, raised.value.name) == (code, "TM_" + name)
