"""Costs of the scientists' paths of the Python package, each against a read
of the same day, in turns (A, B, A, B, ...):

- read_table of a day, then to_xarray, against read_table alone;
- the quick-look reduction of a day (brova.quicklook.reduce, chunk by chunk)
  against read_table of the day alone;
- the peak memory (ru_maxrss of a child process) of the quick-look reduction
  of 7 days against that of 1 day (at most 1.5): the reduction goes chunk
  by chunk, so its memory does not grow with the range.

Prints min/median/max of each ratio. It writes a data set of 7 days with
tmgen in a scratch folder and serves it with a tmserver of its own
(bench_science, made by bench/python.cmake, gives the programs):

    bench_science.py --tmserver PATH --tmgen PATH [--rounds N]
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

import brova
from brova import quicklook

from bench_support import Workspace

DOMAIN = "demo sc1 mag survey"
STREAM = "MAG_LIVE.daq"
ITEMS = ["Bx:r8", "By:r8", "Bz:r8", "FRAME:i4", "MODE:char"]
DAY = ("2024-03-01", "2024-03-02")
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "5"))
PEAK_DAYS = 7
# The port of the benchmark's tmserver.
PORT = None


def connection():
    return brova.connect(DOMAIN, server="127.0.0.1", port=PORT, threaded=True)


def read_day(c):
    start = time.perf_counter()
    c.read_table(ITEMS, start=DAY[0], end=DAY[1])
    return time.perf_counter() - start


def read_day_to_xarray(c):
    start = time.perf_counter()
    c.read_table(ITEMS, start=DAY[0], end=DAY[1]).to_xarray()
    return time.perf_counter() - start


def quicklook_day(c):
    start = time.perf_counter()
    c.select_stream(STREAM)
    quicklook.reduce(c, ITEMS, *DAY)
    return time.perf_counter() - start


def ratios(name, side, base, rounds):
    found = []
    with connection() as c:
        side(c), base(c)  # warm-up
        for r in range(rounds):
            # The first side changes every round.
            if r % 2:
                b = base(c)
                a = side(c)
            else:
                a = side(c)
                b = base(c)
            found.append(a / b)
    print(f"{name}: ratio min {min(found):.3f} median {statistics.median(found):.3f} max {max(found):.3f}"
          f" ({rounds} rounds)")


# The peak memory of a quick look of `days` days, in a process of its own.
PEAK_CHILD = """
import resource, sys
import brova
from brova import quicklook
port, days = int(sys.argv[1]), int(sys.argv[2])
with brova.connect("%s", server="127.0.0.1", port=port, threaded=True) as c:
    c.select_stream("%s")
    reduced = quicklook.reduce(c, %r, "2024-03-01", f"2024-03-{1 + days:02d}")
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
""" % (DOMAIN, STREAM, ITEMS)


def peak_kib(days):
    return int(subprocess.run([sys.executable, "-c", PEAK_CHILD, str(PORT), str(days)], capture_output=True,
                              text=True, check=True).stdout)


def main():
    global PORT
    parser = argparse.ArgumentParser()
    parser.add_argument("--tmserver", required=True)
    parser.add_argument("--tmgen", required=True)
    parser.add_argument("--rounds", type=int, default=ROUNDS)
    args, _ = parser.parse_known_args()  # scripts/bench passes Google Benchmark's options

    with Workspace("bench_science.") as space:
        data = os.path.join(space.path, "data")
        subprocess.run([args.tmgen, "--days", str(PEAK_DAYS), data], check=True, stdout=subprocess.DEVNULL)
        PORT = space.tmserver(args.tmserver, data)
        ratios("read_table + to_xarray / read_table, a day", read_day_to_xarray, read_day, args.rounds)
        ratios("quick look / read_table, a day", quicklook_day, read_day, args.rounds)
        found, peaks = [], {1: [], PEAK_DAYS: []}
        for r in range(max(3, args.rounds // 2)):
            for days in ((1, PEAK_DAYS) if r % 2 else (PEAK_DAYS, 1)):
                peaks[days].append(peak_kib(days))
            found.append(peaks[PEAK_DAYS][-1] / peaks[1][-1])
        print(f"quick look peak memory {PEAK_DAYS} days / 1 day: ratio min {min(found):.3f}"
              f" median {statistics.median(found):.3f} max {max(found):.3f} (target <= 1.5;"
              f" median KiB {statistics.median(peaks[PEAK_DAYS]):.0f} / {statistics.median(peaks[1]):.0f})")


if __name__ == "__main__":
    main()
