"""Costs of the scientists' paths of the Python package, each against a read
of the same day, in turns (A, B, A, B, ...):

- read_table of a day, then to_xarray, against read_table alone;
- the quick-look reduction of a day (brova.quicklook.reduce, chunk by chunk)
  against read_table of the day alone;
- the peak memory (ru_maxrss of a child process) of the quick-look reduction
  of all 3 days of the sample data against that of 1 day.

Prints min/median/max of each ratio. Run with a tmserver of the sample data:

    scripts/with-tmserver -- env PYTHONPATH=build/python /usr/bin/python3 bench/python/bench_science.py
"""

import os
import statistics
import subprocess
import sys
import time

import brova
from brova import quicklook

DOMAIN = "demo sc1 mag survey"
STREAM = "MAG_LIVE.daq"
ITEMS = ["Bx:r8", "By:r8", "Bz:r8", "FRAME:i4", "MODE:char"]
DAY = ("2024-03-01", "2024-03-02")
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "5"))


def connection():
    return brova.connect(DOMAIN, server="127.0.0.1", port=int(os.environ["KORVEL_TM"]), threaded=True)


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


def ratios(name, side, base):
    found = []
    with connection() as c:
        side(c), base(c)  # warm-up
        for _ in range(ROUNDS):
            a = side(c)
            b = base(c)
            found.append(a / b)
    print(f"{name}: ratio min {min(found):.3f} median {statistics.median(found):.3f} max {max(found):.3f}"
          f" ({ROUNDS} rounds)")


# The peak memory of a quick look of `days` days, in a process of its own.
PEAK_CHILD = """
import os, resource, sys
import brova
from brova import quicklook
days = int(sys.argv[1])
with brova.connect("%s", server="127.0.0.1", port=int(os.environ["KORVEL_TM"]), threaded=True) as c:
    c.select_stream("%s")
    quicklook.reduce(c, %r, "2024-03-01", f"2024-03-{1 + days:02d}")
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
""" % (DOMAIN, STREAM, ITEMS)


def peak_kib(days):
    return int(subprocess.run([sys.executable, "-c", PEAK_CHILD, str(days)], capture_output=True, text=True,
                              check=True).stdout)


def main():
    ratios("read_table + to_xarray / read_table, a day", read_day_to_xarray, read_day)
    ratios("quick look / read_table, a day", quicklook_day, read_day)
    found = []
    for _ in range(max(3, ROUNDS // 2)):
        days = peak_kib(3)
        day = peak_kib(1)
        found.append(days / day)
    print(f"quick look peak memory 3 days / 1 day: ratio min {min(found):.3f} median {statistics.median(found):.3f}"
          f" max {max(found):.3f}")


if __name__ == "__main__":
    main()
