"""brova.cache: time-range reads kept in fragments on disk."""

import json
import os
import pathlib
import random
import shutil
import signal
import time
import zipfile

import numpy as np
import pytest

import brova
import brova.cache
from brova import _ranges
import fragment_writer
from counting_proxy import Counts

DOMAIN = "demo sc1 mag survey"
ITEMS = ["Bx:r8", "FRAME:i4", "MODE:char"]
PROXY = pathlib.Path(__file__).with_name("counting_proxy.py")
R8_REQUEST, TIME_RANGE_REQUEST = 8, 16


def hour(h, day=1):
    return f"2024-03-{day:02d} {h:02d}:00:00"


def hour_end(h, day=1):
    """The last millisecond of an hour: read_table's ranges include their end."""
    return f"2024-03-{day:02d} {h:02d}:59:59.999"


def assert_same_table(got, expected):
    assert len(got) == len(expected)
    assert np.array_equal(got.ur8, expected.ur8) and np.array_equal(got.time, expected.time)
    assert got.items == expected.items
    for name in expected.items:
        assert got.values[name].dtype == expected.values[name].dtype, name
        assert np.array_equal(got.values[name], expected.values[name]), name
        assert np.array_equal(got.lengths[name], expected.lengths[name]), name
        assert np.array_equal(got.statuses[name], expected.statuses[name]), name
    assert got.end_status == expected.end_status


@pytest.fixture
def proxied(start_child):
    """proxied(port): a counting proxy in front of a server port, and its counts."""

    def start(port):
        child = start_child(str(PROXY), "--target-port", str(port))
        return child.port, Counts(child.ports[1])

    return start


def test_a_cold_read_then_an_offline_read_of_an_inner_range_give_the_server_tables(start_server, tmp_path,
                                                                                monkeypatch):
    server = start_server()
    with brova.connect(DOMAIN, server="127.0.0.1", port=server.port) as c:
        whole = c.read_table(ITEMS, start=hour(0), end=hour_end(5))
        inner = c.read_table(ITEMS, start="2024-03-01 01:30:00", end=hour(3))
    cache = tmp_path / "cache"
    with brova.connect(DOMAIN, server="127.0.0.1", port=server.port, cache=str(cache)) as c:
        assert isinstance(c, brova.Connection)
        assert_same_table(c.read_table(ITEMS, start=hour(0), end=hour_end(5)), whole)
        # Read again, now from the cache; and after select_time_range.
        assert_same_table(c.read_table(ITEMS, start=hour(0), end=hour_end(5)), whole)
        c.select_time_range("2024-03-01 01:30:00", hour(3))
        assert_same_table(c.read_table(ITEMS), inner)
    assert len(list(cache.glob("v1/*/*.npz"))) == 6
    server.stop()

    # BROVA_CACHE stands for cache=; nothing tries the stopped server.
    monkeypatch.setenv("BROVA_CACHE", str(cache))
    with brova.connect(DOMAIN, server="127.0.0.1", port=server.port, offline=True) as c:
        assert_same_table(c.read_table(ITEMS, start="2024-03-01 01:30:00", end=hour(3)), inner)
        # Untyped items take the types the cache holds for them.
        untyped = c.read_table(["Bx", "FRAME", "MODE"], start="2024-03-01 01:30:00", end=hour(3))
        assert_same_table(untyped, inner)
        with pytest.raises(brova.cache.CacheMiss) as missing:
            c.read_table(ITEMS, start=hour(4), end=hour(7))
        assert missing.value.code == -1208
        assert [str(start) for start, _ in missing.value.missing] == ["2024-03-01T06:00:00.000",
                                                                     "2024-03-01T07:00:00.000"]
        assert "2024-03-01T06:00:00.000 to 2024-03-01T07:00:00.000" in missing.value.message
        with pytest.raises(brova.Error) as server_call:
            c.find_event()
        assert server_call.value.code == -1100


def test_offline_needs_a_cache():
    with pytest.raises(brova.Error) as e:
        brova.connect(DOMAIN, server="127.0.0.1", port=1, offline=True)
    assert e.value.code == -1100 and "BROVA_CACHE" in e.value.message


def asked(start, end):
    """The range that a fetch of the fragments from start to end (excluded)
    asks the server for: up to the last UR8 before end."""
    return (start, float(np.nextafter(end, -np.inf)))


def test_a_read_across_cached_and_missing_fragments_fetches_only_the_missing_runs(server, proxied, tmp_path):
    port, counts = proxied(server.port)
    cache = str(tmp_path / "cache")
    with brova.connect(DOMAIN, server="127.0.0.1", port=server.port) as c:
        expected = c.read_table(ITEMS, start=hour(0), end=hour_end(4))
    with brova.connect(DOMAIN, server="127.0.0.1", port=port, threaded=True, cache=cache) as c:
        c.read_table(ITEMS, start=hour(1), end=hour_end(1))
        c.read_table(ITEMS, start=hour(3), end=hour_end(3))
        counts.reset()
        assert_same_table(c.read_table(ITEMS, start=hour(0), end=hour_end(4)), expected)
        got = counts.get()
        # Hours 1 and 3 are cached: hours 0, 2 and 4 are fetched, each alone.
        fetched = [tuple(r) for r in got["ranges"] if r[1] - r[0] < 1]
        grid = [_ranges.grid_ur8(int(np.datetime64(hour(h), "ms").astype(np.int64))) for h in range(6)]
        assert fetched[0] == (brova.to_ur8(hour(0)), brova.to_ur8(hour_end(4)))  # the selection itself
        assert fetched[1:] == [asked(grid[0], grid[1]), asked(grid[2], grid[3]), asked(grid[4], grid[5])]
        # Every item request was for the missing hours: 3 x 3600 events, and
        # what each of the three bulk reads asked past its end (at most a window).
        assert 3 * 3600 <= got["requests"].get(R8_REQUEST, 0) <= 3 * 3600 + 3 * 4096

        counts.reset()
        assert_same_table(c.read_table(ITEMS, start=hour(0), end=hour_end(4)), expected)
        assert counts.get()["requests"].get(R8_REQUEST, 0) == 0


def test_adjacent_missing_fragments_are_one_bulk_read(server, proxied, tmp_path):
    port, counts = proxied(server.port)
    with brova.connect(DOMAIN, server="127.0.0.1", port=port, threaded=True, cache=str(tmp_path / "c")) as c:
        counts.reset()
        c.read_table(ITEMS, start="2024-03-01 00:20:00", end="2024-03-01 05:10:00")
        fetched = [tuple(r) for r in counts.get()["ranges"] if r[1] - r[0] < 1][1:]
    grid = [_ranges.grid_ur8(int(np.datetime64(hour(h), "ms").astype(np.int64))) for h in (0, 6)]
    assert fetched == [asked(*grid)]


def test_the_size_cap_evicts_the_fragments_used_least_recently(connect, server, tmp_path):
    path = str(tmp_path / "cache")
    cache = brova.cache.Cache(path, max_bytes=None)
    c = brova.connect(DOMAIN, server="127.0.0.1", port=server.port, cache=cache)
    for h in (1, 2, 3):
        c.read_table(ITEMS, start=hour(h), end=hour_end(h))
    # Room for three fragments and half of one more.
    cache.max_bytes = cache.size() + cache.size() // 6
    c.read_table(ITEMS, start=hour(1), end=hour_end(1))
    c.read_table(ITEMS, start=hour(4), end=hour_end(4))
    c.close()
    kept = sorted(pathlib.Path(p).name[11:13] for p in cache.fragments())
    assert kept == ["01", "03", "04"]
    assert cache.size() <= cache.max_bytes


def test_a_fragment_reaching_past_the_last_event_is_fetched_again(start_child, proxied, tmp_path):
    # A data folder holding the first day only; the second day's first file
    # arrives later, as a recorder would add it.
    sample = pathlib.Path(os.environ["BROVA_SAMPLE_DATA_DIR"]) / "demo/sc1/mag/survey"
    data = tmp_path / "data"
    live = data / "demo/sc1/mag/survey"
    shutil.copytree(sample / "2024-061", live / "2024-061")
    server = start_child(os.environ["BROVA_TMSERVER"], "--host", "127.0.0.1", "--port", "0", "--data", str(data),
                         "--quiet", "--die-with-parent")
    port, counts = proxied(server.port)
    cache = brova.cache.Cache(str(tmp_path / "cache"))
    start, end = hour(22), hour_end(1, day=2)
    with brova.connect(DOMAIN, server="127.0.0.1", port=port, threaded=True, cache=cache) as c:
        first = c.read_table(ITEMS, start=start, end=end)
    assert len(first) == 2 * 3600

    def finals():
        return {pathlib.Path(p).name[:13]: json.loads(zipfile.ZipFile(p).read("manifest.json"))["final"]
                for p in cache.fragments()}

    # 23:00 holds the last event (23:59:59), which may have successors in its hour.
    assert finals() == {"2024-03-01T22": True, "2024-03-01T23": False, "2024-03-02T00": False,
                        "2024-03-02T01": False}

    (live / "2024-062").mkdir()
    shutil.copy(sample / "2024-062/MAG_SURVEY_2024_062_0000.tmd", live / "2024-062")
    counts.reset()
    with brova.connect(DOMAIN, server="127.0.0.1", port=port, threaded=True, cache=cache) as c:
        second = c.read_table(ITEMS, start=start, end=end)
    with brova.connect(DOMAIN, server="127.0.0.1", port=server.port) as c:
        assert_same_table(second, c.read_table(ITEMS, start=start, end=end))
    assert len(second) == 4 * 3600
    fetched = [tuple(r) for r in counts.get()["ranges"] if r[1] - r[0] < 1][1:]
    grid = [_ranges.grid_ur8(int(np.datetime64(t, "ms").astype(np.int64))) for t in (hour(23), hour(2, day=2))]
    assert fetched == [asked(*grid)]
    assert set(finals().values()) == {True}


def test_a_kill_at_any_moment_of_writing_leaves_the_old_or_the_new_fragment(tmp_path):
    path = str(tmp_path / "cache")
    rng = random.Random(7)
    for k in range(fragment_writer.FRAGMENTS):
        fragment_writer.contents(k, 0), fragment_writer.contents(k, 1)
    for _ in range(60):
        # A child of this process, which has everything loaded: it writes
        # from its first moment.
        writer = os.fork()
        if writer == 0:
            try:
                fragment_writer.write_forever(path)
            finally:
                os._exit(1)
        time.sleep(rng.uniform(0, 0.08))
        os.kill(writer, signal.SIGKILL)
        os.waitpid(writer, 0)
        cache = brova.cache.Cache(path, max_bytes=None)
        for k in range(fragment_writer.FRAGMENTS):
            if not os.path.exists(fragment_writer.path(cache, k)):
                continue
            loaded = cache._load(fragment_writer.path(cache, k), fragment_writer.key())
            assert loaded is not None, f"fragment {k} does not read"
            table, final = loaded
            assert final
            versions = [v for v in (0, 1) if len(table) == len(fragment_writer.contents(k, v))]
            assert len(versions) == 1, len(table)
            assert_same_table(table, fragment_writer.contents(k, versions[0]))
    # What the killed writers left half-written is theirs alone, and goes.
    cache.evict()
    assert os.listdir(os.path.join(path, "tmp")) == []


@pytest.mark.parametrize("argument, code", [
    (dict(max_bytes=-1), -1100),
    (dict(fragment="0s"), -1100),
    (dict(fragment="soon"), -1100),
    (dict(fragment=0.0005), -1100),
])
def test_cache_settings_are_checked(tmp_path, argument, code):
    with pytest.raises(brova.Error) as e:
        brova.cache.Cache(str(tmp_path), **argument)
    assert e.value.code == code
