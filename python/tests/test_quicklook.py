"""Quick-look plots: the per-bin reduction of a day, read chunk by chunk,
and the image drawn from it."""

import struct
import subprocess
import sys

import numpy as np
import pytest

import brova
from brova import quicklook

DAY = ("2024-03-01", "2024-03-02")


def test_the_bins_of_a_day_hold_the_minimum_maximum_and_mean_of_the_data_in_them(connect):
    c = connect()
    c.select_stream("MAG_LIVE.daq")
    # Chunks of 5,000 events: the day arrives in 18 of them.
    reduced = quicklook.reduce(c, ["Bx", "FRAME:i4", "MODE:char"], *DAY, bins=700, chunk=5000)
    assert set(reduced) == {"Bx", "FRAME"}
    data = connect().read_table(["Bx:r8", "FRAME:i4"], start=DAY[0], end=DAY[1])
    assert len(data) == 86401
    times = data.time.astype("datetime64[ns]")
    for name in ("Bx", "FRAME"):
        bins = reduced[name]
        edges = bins.edges
        assert edges[0] == np.datetime64(DAY[0]) and edges[-1] >= np.datetime64(DAY[1])
        values = data[name].astype(float)
        bounds = np.searchsorted(times, edges)
        for i in range(700):
            inside = values[bounds[i]:bounds[i + 1]]
            assert bins.count[i] == len(inside), (name, i)
            if len(inside):
                assert (bins.minimum[i], bins.maximum[i]) == (inside.min(), inside.max()), (name, i)
                assert bins.mean[i] == pytest.approx(inside.mean())
    assert reduced["FRAME"].count.sum() == 86401


def test_quicklook_draws_a_day_into_a_png_of_the_size_asked(server, tmp_path):
    pytest.importorskip("matplotlib")
    png = tmp_path / "day.png"
    run = subprocess.run([sys.executable, "-m", "brova.quicklook", "demo sc1 mag survey", "MAG_LIVE.daq",
                          "Bx,By,Bz", "--start", DAY[0], "--end", DAY[1], "-o", str(png), "--server", "127.0.0.1",
                          "--port", str(server.port), "--width", "8", "--dpi", "50"],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    header = png.read_bytes()[:24]
    assert header[:8] == b"\x89PNG\r\n\x1a\n"
    # Three panels of 2.2 inches, 8 inches wide, at 50 dots per inch.
    assert struct.unpack(">II", header[16:24]) == (400, 330)


def test_quicklook_of_an_unknown_item_fails_with_a_message(server, tmp_path):
    run = subprocess.run([sys.executable, "-m", "brova.quicklook", "demo sc1 mag survey", "MAG_LIVE.daq", "Bq",
                          "--start", DAY[0], "--end", DAY[1], "-o", str(tmp_path / "x.png"), "--server",
                          "127.0.0.1", "--port", str(server.port)], capture_output=True, text=True, timeout=120)
    assert run.returncode == 1 and "quicklook:" in run.stderr and "Bq" in run.stderr
    assert not (tmp_path / "x.png").exists()


def test_table_plot_gives_a_panel_per_number_item(connect):
    pytest.importorskip("matplotlib")
    c = connect("demo sc1 wave survey")
    c.select_stream("WAV_SPECTR_2024_061_0000.tmd")
    table = c.read_table(["SPECTRUM:r4:256", "TEMP:r8", "MODE:char"], max_events=100)
    fig = table.plot(bins=50)
    assert [ax.get_ylabel() for ax in fig.axes if ax.get_ylabel()] == ["SPECTRUM", "TEMP"]
    with pytest.raises(brova.Error):
        table.plot(["MODE"])
