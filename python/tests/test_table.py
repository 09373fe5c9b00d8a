"""Bulk reads: read_table and events() against the loop of single calls on a
second connection, which map one to one to the C calls (TM_Find_Event_c,
TM_Get_Position_c, TM_Get_Item_*_c)."""

import sys

import numpy as np
import pytest

import brova

# (domain, stream, items as (name, type, capacity), max_events)
CASES = {
    "magnetometer across DAQ members": (
        "demo sc1 mag survey", "MAG_LIVE.daq",
        [("Bx", "r8", 1), ("By", "r8", 1), ("Bz", "r8", 1), ("FRAME", "i4", 1), ("MODE", "char", 12)], 400),
    "spectra": (
        "demo sc1 wave survey", "WAV_SPECTR_2024_061_0000.tmd",
        [("SPECTRUM", "r4", 256), ("COUNTS", "i4", 4), ("TEMP", "r8", 1), ("MODE", "char", 32)], 60),
    # To the end of the stream; items converted and empty.
    "every kind of cell": (
        "test t1 items all", "TEST_ITEMS_2024_061_0000.tmd",
        [("R4", "i4", 2), ("R8", "r8", 3), ("TEXT", "char", 8), ("EMPTY_R8", "r8", 1)], None),
    # Texts too long for their cells among ones that fit.
    "some cells too small": (
        "demo sc1 mag survey", "MAG_LIVE.daq", [("MODE", "char", 8), ("FRAME", "i4", 1)], 700),
}


def loop_read(c, name, kind, capacity):
    """One item through the single read: (status, length, values) as the bulk
    read reports a cell of this capacity."""
    try:
        value = c.read(name, kind)
    except brova.Error as e:
        return e.code, 0, None
    length = len(value.encode("utf-8", "surrogateescape")) + 1 if isinstance(value, str) else len(value)
    if length > capacity:
        return -1207, 0, None
    return 0, length, value


@pytest.mark.parametrize("case", CASES)
def test_read_table_equals_the_loop_of_single_calls(connect, case):
    domain, stream, items, max_events = CASES[case]
    bulk = connect(domain)
    bulk.select_stream(stream)
    table = bulk.read_table(items, max_events=max_events)

    single = connect(domain)
    single.select_stream(stream)
    assert len(table) == (max_events or 5)
    for e in range(len(table)):
        assert single.find_event()
        position = single.position
        assert table.ur8[e] == position
        assert table.time[e] == brova.ur8_to_datetime64(position)
        for name, kind, capacity in items:
            status, length, value = loop_read(single, name, kind, capacity)
            assert (table.statuses[name][e], table.lengths[name][e]) == (status, length), (e, name)
            cell = table[name][e]
            if kind == "char":
                assert cell == value
            elif capacity == 1:
                assert cell == (value[0] if length else 0)
            else:
                assert cell[:length].tolist() == (value.tolist() if length else [])
    if max_events is None:
        assert table.end_status == 30
        assert not single.find_event()
    else:
        assert table.end_status == 0


def test_read_table_gives_columns_of_the_item_types_and_shapes(connect):
    c = connect("demo sc1 wave survey")
    c.select_stream("WAV_SPECTR_2024_061_0000.tmd")
    table = c.read_table(["SPECTRUM:r4:256", ("COUNTS", np.int32, 4), "TEMP:r8", "MODE:char"], max_events=10)
    assert table.items == ("SPECTRUM", "COUNTS", "TEMP", "MODE")
    assert (table.SPECTRUM.dtype, table.SPECTRUM.shape) == (np.float32, (10, 256))
    assert (table.COUNTS.dtype, table.COUNTS.shape) == (np.int32, (10, 4))
    assert (table.TEMP.dtype, table.TEMP.shape) == (np.float64, (10,))
    assert table.MODE.dtype == object and all(isinstance(m, str) for m in table.MODE)
    assert table.time.dtype == np.dtype("datetime64[ms]") and table.ur8.dtype == np.float64
    assert all(a.dtype == np.int32 for a in (*table.lengths.values(), *table.statuses.values()))
    assert table["TEMP"] is table.TEMP and "TEMP" in table and len(table) == 10


@pytest.mark.parametrize("where", ["before the first event", "on an event", "a time range"])
def test_untyped_items_are_typed_and_sized_from_the_first_event_read(connect, where):
    untyped, typed = connect("demo sc1 wave survey"), connect("demo sc1 wave survey")
    ranges = {}
    for c in (untyped, typed):
        c.select_stream("WAV_SPECTR_2024_061_0000.tmd")
        if where == "on an event":
            c.find_event()
    if where == "a time range":
        ranges = {"start": "2024-03-01T00:10:00", "end": "2024-03-01T00:12:00"}
    table = untyped.read_table(["SPECTRUM", "COUNTS", "TEMP", "MODE"], max_events=5, **ranges)
    want = typed.read_table(["SPECTRUM:r4:256", "COUNTS:i4:4", "TEMP:r8", "MODE:char"], max_events=5, **ranges)
    assert len(table) == len(want) > 0
    assert (table.time == want.time).all()
    for name in ("SPECTRUM", "COUNTS", "TEMP", "MODE"):
        assert table[name].dtype == want[name].dtype and table[name].shape == want[name].shape, name
        assert (table[name] == want[name]).all() and not table.statuses[name].any(), name
    # The read started at the event whose items were asked for.
    assert untyped.find_event() == typed.find_event()
    assert untyped.position == typed.position


# (item as read, the code or status of its cells)
WHOLLY_FAILING = [(("I4", "i4", 3), -1207), (("NOPE", "r4"), 40), (("EMPTY_TEXT", "r8"), 41)]


@pytest.mark.parametrize("read", ["read_table", "events"])
@pytest.mark.parametrize("item, code", WHOLLY_FAILING, ids=[f[0][0] for f in WHOLLY_FAILING])
def test_an_item_that_fails_in_every_event_raises_naming_it(connect, read, item, code):
    c = connect("test t1 items all")
    c.select_stream("TEST_ITEMS_2024_061_0000.tmd")
    with pytest.raises(brova.Error) as raised:
        if read == "read_table":
            c.read_table(["R8:r8:3", item])
        else:
            next(c.events(["R8:r8:3", item]))
    assert raised.value.code == code
    assert f'Item "{item[0]}" failed in each of the 5 events' in raised.value.message


def test_read_table_selects_a_time_range_given_in_any_form(connect):
    c = connect()
    for start, end in [(15400.5, 15400.5 + 4 / 86400), ("2024-03-01 12:00:00", "2024-03-01 12:00:04"),
                       (np.datetime64("2024-03-01T12:00"), brova.ur8_to_datetime(15400.5 + 4 / 86400))]:
        table = c.read_table(["FRAME:i4", "MODE:char"], start=start, end=end)
        assert table.FRAME.tolist() == [43200, 43201, 43202, 43203, 43204]
        assert table.MODE.tolist() == ["BURST"] * 5
        assert table.time[0] == np.datetime64("2024-03-01T12:00:00.000")
        assert table.end_status == 30


def test_read_table_of_no_events_gives_empty_columns(connect):
    c = connect()
    c.select_stream("MAG_LIVE.daq")
    table = c.read_table(["Bx:r8", "MODE:char"], max_events=0)
    assert len(table) == 0 and table.Bx.shape == (0,) and table.MODE.shape == (0,)
    assert c.find_event() and c.read("FRAME", "i4").tolist() == [0]


def test_events_give_the_rows_of_read_table_across_chunks(connect):
    items = ["Bx:r8", "FRAME:i4", "MODE:char"]
    table = connect().read_table(items, start=15400.0, end=15400.0 + 29 / 86400)
    events = list(connect().events(items, start=15400.0, end=15400.0 + 40 / 86400, max_events=30, chunk=7))
    assert [e.index for e in events] == list(range(30))
    for e, event in enumerate(events):
        assert (event.time, event.ur8) == (table.time[e], table.ur8[e])
        assert event.values == {"Bx": table.Bx[e], "FRAME": table.FRAME[e], "MODE": table.MODE[e]}
        assert event["Bx"] == event.Bx == table.Bx[e]
        assert event.statuses == {"Bx": 0, "FRAME": 0, "MODE": 0}


def test_events_run_to_the_end_of_the_stream_and_give_cells_as_values(connect):
    c = connect("test t1 items all")
    c.select_stream("TEST_ITEMS_2024_061_0000.tmd")
    events = list(c.events([("R8", "r8", 3), ("EMPTY_R8", "r8", 1), ("TEXT", "char")], chunk=2))
    assert [e.index for e in events] == [0, 1, 2, 3, 4]
    assert [e.R8.tolist() for e in events] == [[i + 0.25, -0.5, 1e300] for i in range(5)]
    assert [e.TEXT for e in events] == [f"event {i}" for i in range(5)]
    assert all(e.EMPTY_R8 is None for e in events)
    assert events[0].statuses == {"R8": 0, "EMPTY_R8": 0, "TEXT": 0}


def test_to_pandas_makes_a_frame_indexed_by_time(connect):
    pandas = pytest.importorskip("pandas")
    c = connect("demo sc1 wave survey")
    c.select_stream("WAV_SPECTR_2024_061_0000.tmd")
    table = c.read_table(["TEMP:r8", "COUNTS:i4:4", "MODE:char"], max_events=5)
    frame = table.to_pandas()
    assert isinstance(frame, pandas.DataFrame)
    assert list(frame.columns) == ["TEMP", "COUNTS[0]", "COUNTS[1]", "COUNTS[2]", "COUNTS[3]", "MODE"]
    assert list(frame.index) == list(pandas.to_datetime(table.time))
    assert frame["COUNTS[2]"].tolist() == table.COUNTS[:, 2].tolist()
    assert frame["MODE"].tolist() == table.MODE.tolist()


def test_to_pandas_without_pandas_says_what_to_install(monkeypatch):
    monkeypatch.setitem(sys.modules, "pandas", None)
    table = brova.Table(np.array([], "datetime64[ms]"), np.array([]), {}, {}, {}, 0)
    with pytest.raises(ImportError, match="needs pandas.*python3-pandas"):
        table.to_pandas()


def test_table_columns_own_their_memory_after_the_connection_goes(connect):
    c = connect()
    c.select_stream("MAG_LIVE.daq")
    table = c.read_table(["Bx:r8", "FRAME:i4"], max_events=1000)
    c.close()
    del c
    # The columns are the read's own buffers, handed over without a copy.
    assert not table.Bx.flags.owndata and type(table.Bx.base).__name__ == "PyCapsule"
    assert table.FRAME.tolist() == list(range(1000))


def test_events_raise_when_the_server_goes_after_giving_the_chunks_read(start_server):
    own = start_server()
    with brova.connect("demo sc1 mag survey", server="127.0.0.1", port=own.port, threaded=True) as c:
        c.select_stream("MAG_LIVE.daq")
        events = c.events(["FRAME:i4"], chunk=100)
        frames = [next(events).FRAME for _ in range(60)]
        own.stop()
        with pytest.raises(brova.Error) as raised:
            frames.extend(e.FRAME for e in events)
        # The rest of the first chunk was read before the server went.
        assert frames == list(range(100))
        assert raised.value.code == -1203


# (domain, stream, items, events): scalars, arrays and texts, with failed
# text cells among good ones in the last.
XARRAY_CASES = {
    "scalars and texts": ("demo sc1 mag survey", "MAG_LIVE.daq", ["Bx:r8", "FRAME:i4", "MODE:char"], 50),
    "arrays": ("demo sc1 wave survey", "WAV_SPECTR_2024_061_0000.tmd", ["SPECTRUM:r4:256", "COUNTS:i4:6", "TEMP:r8"],
               20),
    "failed cells": ("demo sc1 mag survey", "MAG_LIVE.daq", ["MODE:char:8", "Bz:r8"], 650),
}


@pytest.mark.parametrize("case", XARRAY_CASES)
def test_to_xarray_and_to_netcdf_keep_values_times_and_attributes(connect, tmp_path, case):
    xarray = pytest.importorskip("xarray")
    pytest.importorskip("netCDF4")
    domain, stream, items, events = XARRAY_CASES[case]
    c = connect(domain)
    c.select_stream(stream)
    table = c.read_table(items, max_events=events)
    ds = table.to_xarray()
    assert ds.time.dtype == np.dtype("datetime64[ns]") and (ds.time.values == table.time).all()
    assert (ds.ur8.values == table.ur8).all()
    assert ds.attrs["domain"] == domain and ds.attrs["stream"] == stream and ds.attrs["end_status"] == 0
    for name in table.items:
        column, variable = table[name], ds[name]
        statuses = table.statuses[name]
        assert variable.attrs["item_type"] == table.item_type(name)
        codes, counts = np.unique(statuses, return_counts=True)
        assert variable.attrs["status_codes"].tolist() == codes.tolist()
        assert variable.attrs["status_counts"].tolist() == counts.tolist()
        if column.ndim == 2:
            assert variable.dims == ("time", f"{name}_index") and variable.shape == column.shape
        if column.dtype == object:
            assert variable.values.tolist() == [v if v is not None else "" for v in column]
        else:
            assert variable.dtype == column.dtype and (variable.values == column).all()
        assert (f"{name}_status" in ds) == bool(statuses.any())
        if statuses.any():
            assert (ds[f"{name}_status"].values == statuses).all()
    # COUNTS holds 4 of its 6 values in every event.
    if "COUNTS" in table:
        assert (ds["COUNTS_length"].values == 4).all()

    path = tmp_path / "out" / "table.nc"
    path.parent.mkdir()
    table.to_netcdf(path)
    with xarray.open_dataset(path) as back:
        back.load()
    xarray.testing.assert_equal(back, ds)
    assert back.attrs == ds.attrs
    # netCDF gives a one-element attribute back as a scalar.
    for name, variable in ds.variables.items():
        assert back[name].attrs.keys() == variable.attrs.keys()
        for key, value in variable.attrs.items():
            assert np.atleast_1d(back[name].attrs[key]).tolist() == np.atleast_1d(value).tolist(), (name, key)
    assert [p.name for p in path.parent.iterdir()] == ["table.nc"]


def test_to_netcdf_that_fails_leaves_no_file(connect, tmp_path):
    pytest.importorskip("xarray")
    pytest.importorskip("netCDF4")
    c = connect()
    c.select_stream("MAG_LIVE.daq")
    table = c.read_table(["Bx:r8"], max_events=5)
    path = tmp_path / "out" / "old.nc"
    path.parent.mkdir()
    table.to_netcdf(path)
    before = path.read_bytes()
    # A variable netCDF cannot hold: the write fails, the old file stays whole.
    table.values["Bx"] = np.array([1 + 2j] * 5)
    with pytest.raises(Exception):
        table.to_netcdf(path)
    assert path.read_bytes() == before
    assert [p.name for p in path.parent.iterdir()] == ["old.nc"]


def at_second(day, second):
    """The UR8 of the magnetometer event `second` seconds into March `day`
    (an event's exact time: the sample data has one every second)."""
    return 15400 + (day - 1) + second / 86400


# Cuts of adjacent ranges: in the last half hour of the first day's file, on
# the next file's first event (midnight), on an event's exact time, between
# two events, and on an event past the next file boundary.
HALF_OPEN_CUTS = [at_second(1, 84600), at_second(2, 0), at_second(2, 1800), at_second(2, 1800.5),
                  at_second(3, 600)]


@pytest.mark.parametrize("through", ["server", "cache"])
def test_adjacent_half_open_ranges_give_every_event_once(connect, tmp_path, through):
    items = ["Bx:r8", "FRAME:i4", "MODE:char"]
    cuts = HALF_OPEN_CUTS
    c = connect(cache=str(tmp_path / "cache") if through == "cache" else None, threaded=True)
    parts = [c.read_table(items, start=a, end=b, closed="left") for a, b in zip(cuts, cuts[1:])]
    whole = connect(threaded=True).read_table(items, start=cuts[0], end=cuts[-1], closed="left")
    for (a, b), part in zip(zip(cuts, cuts[1:]), parts):
        assert len(part) and part.ur8[0] >= a and part.ur8[-1] < b
    assert [len(p) for p in parts] == [1800, 1800, 1, 86400 - 1801 + 600]
    assert np.array_equal(np.concatenate([p.ur8 for p in parts]), whole.ur8)
    for name in whole.items:
        assert list(np.concatenate([p.values[name] for p in parts])) == list(whole.values[name]), name
    # The range with both ends holds the event at its end as well.
    both = connect(threaded=True).read_table(items, start=cuts[0], end=cuts[-1])
    assert len(both) == len(whole) + 1 and both.ur8[-1] == cuts[-1]
    assert np.array_equal(both.ur8[:-1], whole.ur8)
