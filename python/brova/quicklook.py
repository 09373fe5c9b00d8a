"""Quick-look plots of a time range: one panel per item, time in UTC.

    python3 -m brova.quicklook "demo sc1 mag survey" MAG_SURVEY_2024_061_0000.tmd Bx,By,Bz \\
        --start 2024-03-01 --end 2024-03-02 -o day.png

Long ranges are reduced before drawing: the range is cut into at most a few
thousand bins of equal time, and each bin keeps the minimum, maximum and mean
of the values in it, so a spike of one sample stays visible. The reduction
runs chunk by chunk as the events arrive (Bins.add), so memory stays bounded
however long the range. A number item of one value per event is drawn as the
band from minimum to maximum with the mean inside; an array item as an image
of its per-bin means. Text items are not drawn.

From Python: reduce() gives the bins, figure() draws them, and
Table.plot(items) draws a table read already. matplotlib (Debian:
python3-matplotlib) is needed for drawing only.
"""

import argparse as _argparse
import sys as _sys

import numpy as _np

from . import _brova
from ._connection import DEFAULT_CHUNK, connect
from ._errors import Error
from ._time import to_ur8, ur8_to_datetime64

#: Bins of a quick look unless asked otherwise.
DEFAULT_BINS = 2000


class Bins:
    """Per-bin minimum, maximum, mean and count of one item's values over a
    time range [start, end] cut into `bins` bins of equal time.

    Filled a chunk at a time with add(times, values); values of failed cells
    are left out (pass them as NaN or leave them out). minimum, maximum and
    mean are NaN, count 0, for a bin without values. For an array item the
    arrays have a second dimension, one column per value of the event.
    """

    def __init__(self, start, end, bins=DEFAULT_BINS, width=1):
        self.start = _np.datetime64(start, "ns")
        end = _np.datetime64(end, "ns")
        if end < self.start or bins < 1:
            _brova.fail(_brova.ERR_BAD_PARAMETER, f"No bins from {start} to {end} ({bins} bins)")
        span = int((end - self.start).astype(_np.int64)) + 1
        # Whole nanoseconds per bin, so that the last one takes in the end.
        self.step = _np.timedelta64(-(-span // bins), "ns")
        shape = (bins,) if width == 1 else (bins, width)
        self.minimum = _np.full(shape, _np.nan)
        self.maximum = _np.full(shape, _np.nan)
        self._total = _np.zeros(shape)
        self.count = _np.zeros(shape, dtype=_np.int64)

    @property
    def edges(self):
        """The bins' start times (datetime64[ns]) and the end of the last."""
        return self.start + self.step * _np.arange(len(self.count) + 1)

    @property
    def mean(self):
        with _np.errstate(invalid="ignore", divide="ignore"):
            return _np.where(self.count > 0, self._total / _np.maximum(self.count, 1), _np.nan)

    def add(self, times, values):
        """Adds values (one row per time) at times (datetime64) to their bins;
        times outside the range are left out."""
        times = _np.asarray(times).astype("datetime64[ns]")
        values = _np.asarray(values, dtype=_np.float64)
        index = (times - self.start) // self.step
        inside = (index >= 0) & (index < len(self.count))
        if not inside.all():
            index, values = index[inside], values[inside]
        if not len(index):
            return
        valid = ~_np.isnan(values)
        if _np.all(index[1:] >= index[:-1]):
            # A chunk in time order: each bin's values are one run, reduced at once.
            starts = _np.flatnonzero(_np.r_[True, index[1:] != index[:-1]])
            hit = index[starts]
            self.minimum[hit] = _np.fmin(self.minimum[hit], _np.fmin.reduceat(values, starts, axis=0))
            self.maximum[hit] = _np.fmax(self.maximum[hit], _np.fmax.reduceat(values, starts, axis=0))
            self._total[hit] += _np.add.reduceat(_np.where(valid, values, 0), starts, axis=0)
            self.count[hit] += _np.add.reduceat(valid.astype(_np.int64), starts, axis=0)
        else:
            _np.fmin.at(self.minimum, index, values)
            _np.fmax.at(self.maximum, index, values)
            _np.add.at(self._total, index, _np.where(valid, values, 0))
            _np.add.at(self.count, index, valid.astype(_np.int64))


def _numbers(table, name):
    """An item's column as float64 with NaN in its failed cells (and, for
    arrays, beyond each event's values)."""
    column = table.values[name]
    values = column.astype(_np.float64)
    failed = table.statuses[name] != 0
    if column.ndim == 2:
        failed = failed[:, None] | (_np.arange(column.shape[1]) >= table.lengths[name][:, None])
    values[failed] = _np.nan
    return values


def bin_table(bins, table):
    """Adds the number items of a Table (a chunk) to {name: Bins}, making
    the Bins of an item on its first chunk."""
    for name, column in table.values.items():
        if column.dtype == object:
            continue
        target = bins.get(name)
        if target is None:
            continue
        target.add(table.time, _numbers(table, name))


def reduce(connection, items, start, end, bins=DEFAULT_BINS, chunk=DEFAULT_CHUNK):
    """{item name: Bins} of the number items over the events of start to end
    of the selected stream (from its first event at or after start), read
    chunk by chunk through connection.chunks, so that memory stays bounded
    however long the range."""
    first, last = to_ur8(start), to_ur8(end)
    begin, finish = ur8_to_datetime64(first), ur8_to_datetime64(last)
    connection.position = first
    reduced = None
    for table in connection.chunks(items, chunk=chunk):
        if reduced is None:
            reduced = {name: Bins(begin, finish, bins, 1 if column.ndim == 1 else column.shape[1])
                       for name, column in table.values.items() if column.dtype != object}
        bin_table(reduced, table)
        if table.ur8[-1] > last:
            break
    if reduced is None:
        reduced = {}
    return reduced


def figure(reduced, title="", size=(10, 2.2)):
    """A matplotlib Figure of {name: Bins}: one panel per item, stacked, with a
    shared time axis in UTC. size is (width, height of one panel) in inches."""
    try:
        import matplotlib.pyplot as plt
    except ImportError as e:
        raise ImportError("brova.quicklook draws with matplotlib, which brova does not install: "
                          "install it (Debian: python3-matplotlib)") from e
    names = list(reduced)
    if not names:
        _brova.fail(_brova.ERR_BAD_PARAMETER, "Nothing to draw: no number items were read")
    fig, axes = plt.subplots(len(names), 1, sharex=True, squeeze=False,
                             figsize=(size[0], size[1] * len(names)), layout="constrained")
    for ax, name in zip(axes[:, 0], names):
        bins = reduced[name]
        edges = bins.edges.astype("datetime64[ms]").astype("O")
        centres = (bins.edges[:-1] + bins.step // 2).astype("datetime64[ms]").astype("O")
        if bins.count.ndim == 1:
            ax.fill_between(centres, bins.minimum, bins.maximum, step="mid", alpha=0.35, linewidth=0,
                            label="min to max")
            ax.plot(centres, bins.mean, linewidth=0.8, label="mean")
        else:
            image = ax.pcolormesh(edges, _np.arange(bins.count.shape[1] + 1), bins.mean.T, shading="flat")
            fig.colorbar(image, ax=ax, pad=0.01)
        ax.set_ylabel(name)
    axes[-1, 0].set_xlabel("time (UTC)")
    if title:
        fig.suptitle(title)
    return fig


def plot_table(table, items=None, bins=DEFAULT_BINS, size=(10, 2.2)):
    """The Figure of Table.plot: the table's number items (or `items`) binned
    over the table's time span."""
    names = [n for n in (items or table.items) if table.values[n].dtype != object]
    if not len(table) or not names:
        _brova.fail(_brova.ERR_BAD_PARAMETER, "Nothing to draw: the table has no events or no number items")
    reduced = {n: Bins(table.time[0], table.time[-1], bins, 1 if table.values[n].ndim == 1 else
                       table.values[n].shape[1]) for n in names}
    bin_table(reduced, table)
    return figure(reduced, " ".join(str(v) for v in table.source.values()), size)


def main(argv=None):
    parser = _argparse.ArgumentParser(
        prog="python3 -m brova.quicklook",
        description="Draws a time range of items of a stream into a PNG, one panel per item.")
    parser.add_argument("domain", help='the domain as one text, e.g. "demo sc1 mag survey"')
    parser.add_argument("stream", help="the stream, e.g. MAG_SURVEY_2024_061_0000.tmd or MAG_LIVE.daq")
    parser.add_argument("items", help="number items, separated by commas (name or name:type)")
    parser.add_argument("--start", required=True, help="start of the range (e.g. 2024-03-01)")
    parser.add_argument("--end", required=True, help="end of the range (e.g. 2024-03-02)")
    parser.add_argument("-o", "--output", required=True, help="the PNG to write")
    parser.add_argument("--server", help="server host (default: KORVEL_Server or the site file)")
    parser.add_argument("--port", type=int, help="server port (default: KORVEL_TM or the site file)")
    parser.add_argument("--bins", type=int, default=DEFAULT_BINS, help=f"bins of the range (default {DEFAULT_BINS})")
    parser.add_argument("--width", type=float, default=10, help="width in inches (default 10)")
    parser.add_argument("--dpi", type=int, default=100, help="dots per inch (default 100)")
    args = parser.parse_args(argv)
    import matplotlib

    matplotlib.use("Agg")
    try:
        with connect(args.domain, server=args.server, port=args.port) as c:
            c.select_stream(args.stream)
            reduced = reduce(c, args.items.split(","), args.start, args.end, args.bins)
        fig = figure(reduced, f"{args.domain}  {args.stream}  {args.start} to {args.end}", (args.width, 2.2))
        fig.savefig(args.output, dpi=args.dpi)
    except Error as e:
        print(f"quicklook: {e}", file=_sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    _sys.exit(main())
