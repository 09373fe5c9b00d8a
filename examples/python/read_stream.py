#!/usr/bin/env python3
"""Reads a day of magnetometer data from a telemetry server into NumPy arrays
and prints a summary: the number of events, their time span, the smallest,
mean and largest Bx, By and Bz, and how many events each mode has.

    PYTHONPATH=build/python python3 examples/python/read_stream.py --site demo
    read_stream.py --server 127.0.0.1 --port 5009 --start "2024-03-01 12:00:00" --end "2024-03-01 12:59:59"
    read_stream.py --max-events 3600 --plot mag.png     # the plot needs matplotlib

Without --site, --server and --port, the server comes from KORVEL_Server and
KORVEL_TM, else from the default site of ~/.brovarc.
"""

import argparse
import collections
import sys

import brova

ITEMS = ["Bx:r8", "By:r8", "Bz:r8", "FRAME:i4", "MODE:char"]


def summary(table):
    """The lines of the summary of a table of ITEMS."""
    if len(table) == 0:
        return ["no events"]
    lines = [f"{len(table)} events from {brova.format_comparison(table.ur8[0])} "
             f"to {brova.format_comparison(table.ur8[-1])}",
             f"{'item':<6}{'min':>12}{'mean':>12}{'max':>12}"]
    for name in ("Bx", "By", "Bz"):
        # Cells the server could not give hold no value.
        values = table[name][table.statuses[name] == 0]
        if values.size:
            lines.append(f"{name:<6}{values.min():>12.3f}{values.mean():>12.3f}{values.max():>12.3f}")
        else:
            lines.append(f"{name:<6}{'no values':>12}")
    modes = collections.Counter(m for m in table.MODE if m is not None)
    lines.append("modes: " + ", ".join(f"{mode} {count}" for mode, count in sorted(modes.items())))
    return lines


def plot(table, path):
    """Bx, By and Bz against time into a PNG file, when matplotlib is there."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("plot skipped: matplotlib is not installed (python3-matplotlib)", file=sys.stderr)
        return
    figure, axes = plt.subplots(figsize=(10, 4))
    for name in ("Bx", "By", "Bz"):
        ok = table.statuses[name] == 0
        axes.plot(table.time[ok], table[name][ok], label=name, linewidth=0.5)
    axes.set_ylabel("nT")
    axes.legend()
    figure.autofmt_xdate()
    figure.savefig(path, dpi=100)
    print(f"plot written to {path}")


def main(argv=None):
    parser = argparse.ArgumentParser(description="Summarise a day of magnetometer data from a telemetry server.")
    parser.add_argument("--domain", default="demo sc1 mag survey", help="four names (default: %(default)s)")
    parser.add_argument("--stream", default="MAG_LIVE.daq", help="stream to read (default: %(default)s)")
    parser.add_argument("--start", help="start of a time range to read instead of the stream, e.g. 2024-03-01 00:00:00")
    parser.add_argument("--end", help="end of the time range")
    parser.add_argument("--max-events", type=int, default=86400, help="events at most (default: a day at 1 s)")
    parser.add_argument("--site", help="site of ~/.brovarc to use")
    parser.add_argument("--server", help="server host")
    parser.add_argument("--port", type=int, help="server port")
    parser.add_argument("--plot", metavar="PNG", help="also plot Bx, By, Bz into this file (needs matplotlib)")
    args = parser.parse_args(argv)
    if (args.start is None) != (args.end is None):
        parser.error("--start and --end go together")

    try:
        with brova.connect(args.domain, site=args.site, server=args.server, port=args.port) as c:
            if args.start is None:
                c.select_stream(args.stream)
            table = c.read_table(ITEMS, start=args.start, end=args.end, max_events=args.max_events)
    except brova.Error as e:
        print(f"read_stream: {e}", file=sys.stderr)
        return 1
    for line in summary(table):
        print(line)
    if args.plot:
        plot(table, args.plot)
    return 0


if __name__ == "__main__":
    sys.exit(main())
