"""Connections and the single calls, against tmserver and its sample data."""

import gc
import os

import numpy as np
import pytest

import brova
from conftest import process_environment

ITEMS_DOMAIN = "test t1 items all"
ITEMS_STREAM = "TEST_ITEMS_2024_061_0000.tmd"
MAG_DOMAIN = ("demo", "sc1", "mag", "survey")


def items_connection(connect, **options):
    c = connect(ITEMS_DOMAIN, **options)
    c.select_stream(ITEMS_STREAM)
    return c


@pytest.mark.parametrize("domain", ["demo sc1 mag survey", MAG_DOMAIN, list(MAG_DOMAIN)])
@pytest.mark.parametrize("threaded", [None, True, False])
def test_connect_takes_the_domain_as_text_or_names_with_either_set_up(connect, domain, threaded):
    with connect(domain, threaded=threaded, timeout=5) as c:
        c.select_stream("MAG_SURVEY_2024_061_0000.tmd")
        assert c.find_event()
        assert c.read("FRAME", "i4").tolist() == [0]


def test_connect_without_server_uses_the_environment(server, monkeypatch):
    monkeypatch.setenv("KORVEL_Server", "127.0.0.1")
    monkeypatch.setenv("KORVEL_TM", str(server.port))
    with brova.connect(MAG_DOMAIN) as c:
        c.noop()


@pytest.mark.parametrize("threaded", [None, True, False])
def test_connect_with_a_server_leaves_the_environment_alone(server, monkeypatch, threaded):
    # Settings in the environment that would send a connection elsewhere,
    # with another set-up and a time-out: a server given ignores them all.
    monkeypatch.setenv("KORVEL_Server", "192.0.2.1")
    monkeypatch.setenv("KORVEL_TM", "9")
    monkeypatch.setenv("KORVEL_SERVER_THREADED", "1")
    monkeypatch.setenv("KORVEL_TM_TIMEOUT", "not a number")
    environment, seen_by_c = dict(os.environ), process_environment()
    with brova.connect(MAG_DOMAIN, server="127.0.0.1", port=server.port, threaded=threaded) as c:
        c.select_stream("MAG_LIVE.daq")
        assert c.find_event()
    assert dict(os.environ) == environment and process_environment() == seen_by_c


def test_a_port_without_a_server_is_refused(server):
    with pytest.raises(brova.Error) as refused:
        brova.connect(MAG_DOMAIN, port=server.port)
    assert refused.value.code == brova.ERR_BAD_PARAMETER
    assert "server" in refused.value.message and str(server.port) in refused.value.message


def test_events_of_a_stream_come_in_order_and_end_with_false(connect):
    c = items_connection(connect)
    positions = []
    while c.find_event():
        positions.append(c.position)
        assert c.read("TEXT", "char") == f"event {len(positions) - 1}"
    assert positions == [15400 + i / 86400 for i in range(5)]
    assert not c.find_event()


@pytest.mark.parametrize("kind, dtype", [
    ("i4", np.int32), ("I4", np.int32), (np.int32, np.int32), ("int32", np.int32), (brova.ITEM_I4, np.int32),
    ("r4", np.float32), (np.float32, np.float32), (np.dtype("<f4"), np.float32),
    ("r8", np.float64), ("R8", np.float64), (np.float64, np.float64), (float, np.float64), ("<f8", np.float64),
])
def test_read_gives_an_array_of_the_type_asked_for(connect, kind, dtype):
    c = items_connection(connect)
    c.find_event()
    c.find_event()  # event 1
    expected = {"I4": [1, -2, 2147483647, -2147483648], "R4": [1.5, -1.5], "R8": [1.25, -0.5, 1e300]}
    for item in ("I4", "R4", "R8"):
        values = c.read(item, kind)
        assert values.dtype == dtype
        # The server converts between number types (reals to I4 truncate and saturate).
        want = np.array(expected[item], dtype=np.float64)
        if dtype == np.int32:
            want = np.clip(np.trunc(want), -2**31, 2**31 - 1)
        with np.errstate(over="ignore"):  # 1e300 as R4 is infinite
            assert values.tolist() == want.astype(dtype).tolist()


@pytest.mark.parametrize("kind", ["char", "CHAR", "text", str, np.str_])
def test_read_of_a_text_gives_str(connect, kind):
    c = items_connection(connect)
    c.find_event()
    assert c.read("TEXT", kind) == "event 0"
    assert c.read("EMPTY_TEXT", kind) == ""


def test_read_of_an_item_without_values_gives_an_empty_array(connect):
    c = items_connection(connect)
    c.find_event()
    values = c.read("EMPTY_R8", "r8")
    assert values.dtype == np.float64 and values.shape == (0,)


def test_read_grows_to_a_million_values(connect):
    c = connect("demo sc1 bench blocks")
    c.select_stream("BNCH_BLOCK_2024_061_0000.tmd")
    c.find_event()
    values = c.read("R8_1M")
    assert values.shape == (1_000_000,)
    assert np.array_equal(values, np.arange(1_000_000) * 0.5)
    assert c.read("TEXT_64K", "char") == ("abcdefghijklmnopqrstuvwxyz" * 2521)[:65536]


def test_position_reads_as_ur8_and_datetime64_and_moves_the_stream(connect):
    c = items_connection(connect)
    c.find_event()
    assert c.position == 15400.0
    assert c.position_time == np.datetime64("2024-03-01T00:00:00.000")
    for when in (15400 + 3 / 86400, brova.ur8_to_datetime(15400 + 3 / 86400), np.datetime64("2024-03-01T00:00:03"),
                 "2024-03-01 00:00:03.000"):
        c.position = when
        assert c.find_event()
        assert c.read("TEXT", "char") == "event 3"
        assert c.position_time == np.datetime64("2024-03-01T00:00:03.000")


def test_select_time_range_takes_any_time_form(connect):
    c = connect()
    for start, end in [(15400.5, 15400.5 + 2 / 86400),
                       ("2024-03-01 12:00:00", "01-Mar-2024:12:00:02"),
                       (np.datetime64("2024-03-01T12:00:00"), brova.ur8_to_datetime(15400.5 + 2 / 86400))]:
        c.select_time_range(start, end)
        frames = []
        while c.find_event():
            frames.append(int(c.read("FRAME", "i4")[0]))
        assert frames == [43200, 43201, 43202]


def test_help_and_items_describe_the_server_and_the_stream(connect):
    c = items_connection(connect)
    assert "Help topics" in c.help()
    assert "test t1 items all" in c.help("domains").splitlines()
    assert ITEMS_STREAM in c.help("streams")
    # Before the first event the server gives no counts.
    assert c.items()["R8"] == ("r8", None)
    c.find_event()
    assert c.items() == {"I4": ("i4", 4), "R4": ("r4", 2), "R8": ("r8", 3), "TEXT": ("char", 7),
                         "EMPTY_R8": ("r8", 0), "EMPTY_TEXT": ("char", 0)}
    assert (c.items()["I4"].type, c.items()["I4"].count) == ("i4", 4)


def test_error_stack_explains_the_last_failure(connect):
    c = items_connection(connect)
    c.find_event()
    with pytest.raises(brova.ServerError):
        c.read("NOPE")
    assert c.error_stack("name") == "TMS_UNKNOWN_ITEM"
    assert c.error_stack("code") == "40"
    assert "NOPE" in c.error_stack("message")
    with pytest.raises(brova.Error):
        c.read("TEXT", "complex")
    assert c.error_stack("name") == "TM_ERR_BAD_PARAMETER"
    assert c.error_stack("code") == "-1100"


def test_set_timeout_and_noop_leave_the_connection_usable(connect):
    c = items_connection(connect)
    c.set_timeout(2.5)
    c.noop()
    c.set_timeout(0)
    assert c.find_event()


def test_context_manager_closes_the_connection(connect, open_fds):
    before = open_fds()
    with connect() as c:
        assert open_fds() > before
        assert not c.closed
    assert c.closed and c.handle == -1
    assert open_fds() == before
    with pytest.raises(RuntimeError):
        with connect() as c:
            raise RuntimeError("leaving the block")
    assert c.closed
    assert open_fds() == before


def test_a_connection_is_closed_when_collected(connect, server, open_fds):
    before = open_fds()
    c = brova.connect(MAG_DOMAIN, server="127.0.0.1", port=server.port)
    assert open_fds() > before
    del c
    gc.collect()
    assert open_fds() == before


def test_a_closed_connection_refuses_every_call_and_closes_again_quietly(connect):
    c = items_connection(connect)
    c.close()
    c.close()
    calls = [lambda: c.select_stream(ITEMS_STREAM), c.find_event, lambda: c.position, lambda: c.read("R8"),
             lambda: c.help(), lambda: c.error_stack("name"), c.noop, lambda: c.set_timeout(1),
             lambda: c.read_table(["R8:r8"]), lambda: list(c.events(["R8:r8"]))]
    for call in calls:
        with pytest.raises(brova.Error) as raised:
            call()
        assert raised.value.code == -1100
        assert raised.value.name == "TM_ERR_BAD_PARAMETER"
