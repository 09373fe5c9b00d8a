"""brova.dask: a time range read in partitions, on threads, processes and a
dask.distributed cluster."""

import pathlib

import dask
import numpy as np
import pandas as pd
import pytest

import brova
import brova.dask
from counting_proxy import Counts

DOMAIN = "demo sc1 mag survey"
ITEMS = ["Bx:r8", "MODE:char"]
# The three days of the sample data, and the last millisecond of them (the
# ranges of read_table include their end).
START, END, LAST = "2024-03-01", "2024-03-04", "2024-03-03T23:59:59.999"
CAP = 2
WORKERS = 4
PROXY = pathlib.Path(__file__).with_name("counting_proxy.py")


def frame_of(table):
    """A table as read_dataframe(..., statuses=True) gives it."""
    frame = table.to_pandas()
    for name, status in table.statuses.items():
        frame[f"{name}.status"] = status
    return frame


@pytest.fixture(scope="module")
def proxy(start_child, server):
    """A proxy in front of the server that counts the connections open at once."""
    child = start_child(str(PROXY), "--target-port", str(server.port), "--no-requests")
    return child.port, Counts(child.ports[1])


@pytest.fixture(scope="module")
def three_days(server):
    with brova.connect(DOMAIN, server="127.0.0.1", port=server.port, threaded=True) as c:
        return frame_of(c.read_table(ITEMS, start=START, end=LAST))


@pytest.fixture
def cluster():
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=WORKERS // 2, processes=True,
                                  dashboard_address=None) as local, distributed.Client(local) as client:
        yield client


@pytest.mark.parametrize("scheduler", ["threads", "processes", "cluster"])
def test_three_days_in_hourly_partitions_are_one_read_table(scheduler, proxy, three_days, request):
    port, counts = proxy
    frame = brova.dask.read_dataframe(DOMAIN, ITEMS, START, END, partition="1h", server="127.0.0.1", port=port,
                                      threaded=True, max_connections=CAP, statuses=True)
    hours = pd.date_range(START, END, freq="1h")
    assert frame.npartitions == 72 and frame.known_divisions
    assert list(frame.divisions) == list(hours)
    # Each partition's first and last event, to see that it keeps to its division.
    bounds = frame.map_partitions(lambda part: pd.DataFrame({"first": [part.index.min()], "last": [part.index.max()],
                                                             "events": [len(part)]}),
                                  meta={"first": "datetime64[ns]", "last": "datetime64[ns]", "events": "int64"})
    counts.reset()
    if scheduler == "cluster":
        request.getfixturevalue("cluster")
        got, spans = dask.compute(frame, bounds)
    else:
        got, spans = dask.compute(frame, bounds, scheduler=scheduler, num_workers=WORKERS)
    pd.testing.assert_frame_equal(got, three_days)
    assert (spans["events"] == 3600).all()
    assert (spans["first"].values == hours[:-1].values).all()
    assert (spans["last"].values < hours[1:].values).all()
    seen = counts.get()
    # One connection a partition, never more than the cap at once.
    assert seen["connections"] == 72
    assert 1 <= seen["most_open"] <= CAP, seen


def test_partitions_off_the_grid_hold_every_event_once(server):
    # Boundaries every 7 minutes fall on event times; the range ends on one too.
    start, end = "2024-03-01T05:59:59.500", "2024-03-01T07:10:00"
    frame = brova.dask.read_dataframe(DOMAIN, ["FRAME:i4"], start, end, partition="7min", server="127.0.0.1",
                                      port=server.port, threaded=True)
    # Whole multiples of 7 minutes since 1970, between the ends of the range.
    step = pd.Timedelta("7min")
    first = pd.Timestamp(0) + step * -(-(pd.Timestamp(start) - pd.Timestamp(0)) // step)
    assert list(frame.divisions) == [pd.Timestamp(start), *pd.date_range(first, end, freq=step), pd.Timestamp(end)]
    got = frame.compute(scheduler="threads")
    with brova.connect(DOMAIN, server="127.0.0.1", port=server.port) as c:
        expected = c.read_table(["FRAME:i4"], start=start, end="2024-03-01T07:09:59.999").to_pandas()
    pd.testing.assert_frame_equal(got, expected)
    assert got.index.is_unique and len(got) == 70 * 60


def test_untyped_items_are_typed_once_for_every_partition(server):
    kw = dict(server="127.0.0.1", port=server.port, threaded=True)
    typed = brova.dask.read_dataframe(DOMAIN, ["Bx:r8", "FRAME:i4"], "2024-03-01T11:00", "2024-03-01T13:00", **kw)
    untyped = brova.dask.read_dataframe(DOMAIN, ["Bx", "FRAME"], "2024-03-01T11:00", "2024-03-01T13:00", **kw)
    pd.testing.assert_frame_equal(untyped._meta, typed._meta)
    pd.testing.assert_frame_equal(untyped.compute(scheduler="threads"), typed.compute(scheduler="threads"))


def test_read_xarray_gives_dask_arrays_along_time(server):
    with brova.connect("demo sc1 wave survey", server="127.0.0.1", port=server.port) as c:
        table = c.read_table(["SPECTRUM:r4:256", "TEMP:r8"], start="2024-03-01", end="2024-03-01T05:59:59.999")
    ds = brova.dask.read_xarray("demo sc1 wave survey", ["SPECTRUM:r4:256", "TEMP:r8"], "2024-03-01",
                                "2024-03-01T06:00", partition="2h", server="127.0.0.1", port=server.port,
                                threaded=True, statuses=True)
    assert ds.SPECTRUM.dims == ("time", "SPECTRUM_index") and ds.SPECTRUM.shape == (360, 256)
    assert ds.SPECTRUM.chunks == ((120, 120, 120), (256,))
    assert isinstance(ds.TEMP.data, dask.array.Array)
    assert np.array_equal(ds.time.values, table.time.astype("datetime64[ns]"))
    assert np.array_equal(ds.SPECTRUM.values, table.SPECTRUM)
    assert np.array_equal(ds.TEMP.values, table.TEMP)
    assert np.array_equal(ds["TEMP.status"].values, table.statuses["TEMP"])


def test_through_the_cache_then_offline(server, tmp_path):
    kw = dict(server="127.0.0.1", port=server.port, threaded=True, cache=str(tmp_path / "cache"))
    online = brova.dask.read_dataframe(DOMAIN, ITEMS, "2024-03-02T10:00", "2024-03-02T16:00", partition="2h", **kw)
    first = online.compute(scheduler="processes", num_workers=2)
    assert len(list((tmp_path / "cache").glob("v1/*/*.npz"))) == 6
    offline = brova.dask.read_dataframe(DOMAIN, ["Bx", "MODE"], "2024-03-02T11:00", "2024-03-02T15:00",
                                        offline=True, **kw)
    inner = first.loc["2024-03-02T11:00":"2024-03-02T14:59:59.999"]
    pd.testing.assert_frame_equal(offline.compute(scheduler="threads"), inner)


@pytest.mark.parametrize("change, code", [
    (dict(end="2024-03-01"), -1100),                 # end not after start
    (dict(partition="0h"), -1100),
    (dict(partition="hourly"), -1100),
    (dict(max_connections=0), -1100),
    (dict(offline=True), -1100),                     # without a cache
    (dict(items=["Bx:q8"]), -1100),
])
def test_bad_arguments_are_refused_before_anything_is_read(change, code):
    arguments = dict(domain=DOMAIN, items=ITEMS, start="2024-03-01", end="2024-03-02", server="127.0.0.1", port=1)
    arguments.update(change)
    with pytest.raises(brova.Error) as e:
        brova.dask.read_dataframe(**arguments)
    assert e.value.code == code
