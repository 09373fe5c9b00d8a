"""bench_dask: brova.cache and brova.dask against their baselines, the sides
taking turns (the first side changing every round), through delay_relay
with a 10 ms round trip (5 ms each way) in front of one tmserver:

  cache   a day of "demo sc1 mag survey" (86,400 events x Bx, By, Bz, FRAME,
          MODE) by read_table: without a cache, with a cold cache (a new
          folder each round) and from the cache that read filled;
          without / cached at least 50, cold / without at most 1.1;
  dask    the three days: one read_table, against read_dataframe in hourly
          partitions on a LocalCluster of two worker processes (one thread
          each), against raw pipelined clients of the protocol
          (raw_range_reader): one for the three days, two at once for one
          half each; (read_table / dask) / (one raw / two raw) at least 0.8.

Each ratio is printed as min / median / max over the rounds.

    bench_dask.py --tmserver PATH --relay PATH --raw PATH --data DIR [--rounds N]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

DOMAIN = "demo sc1 mag survey"
ITEMS = ["Bx:r8", "By:r8", "Bz:r8", "FRAME:i4", "MODE:char"]
DAY = ("2024-03-01", "2024-03-01T23:59:59.999")
FIRST, HALF, END = 15400.0, 15401.5, 15403.0  # UR8 of the three days' start, middle and end
HALF_SECOND = 0.5 / 86400


def start(args, port_file):
    process = subprocess.Popen([*args, "--port-file", port_file], stdout=subprocess.DEVNULL)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if os.path.exists(port_file):
            with open(port_file) as f:
                words = f.read().split()
            if words:
                return process, int(words[0])
        time.sleep(0.02)
    process.kill()
    raise RuntimeError(f"{args[0]} did not start")


def spread(values):
    return f"{min(values):8.2f} {statistics.median(values):8.2f} {max(values):8.2f}"


def ratio(times, a, b):
    return [x / y for x, y in zip(times[a], times[b])]


def report(title, times, ratios):
    """The seconds of each side and the ratios, as min / median / max."""
    print(f"\n{title}\n  {'':24s} {'min':>8s} {'median':>8s} {'max':>8s}")
    for name, seconds in times.items():
        print(f"  {name + ' (s)':24s} {spread(seconds)}")
    for label, values, target in ratios:
        print(f"  {label:24s} {spread(values)}   {target}")


def timed(read):
    begin = time.perf_counter()
    result = read()
    return time.perf_counter() - begin, result


def turns(sides, rounds):
    """{name: [seconds per round]}, the sides in turns, the first changing every round."""
    times = {name: [] for name in sides}
    names = list(sides)
    for r in range(rounds):
        for name in names[r % len(names):] + names[:r % len(names)]:
            times[name].append(sides[name]())
    return times


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tmserver", required=True)
    parser.add_argument("--relay", required=True)
    parser.add_argument("--raw", required=True)
    parser.add_argument("--data", required=True)
    parser.add_argument("--rounds", type=int, default=int(os.environ.get("BROVA_BENCH_DASK_ROUNDS", "3")))
    args, _ = parser.parse_known_args()  # scripts/bench passes Google Benchmark's options

    import brova
    import brova.cache
    import brova.dask
    from distributed import Client, LocalCluster

    work = tempfile.mkdtemp(prefix="bench_dask.")
    os.environ["BROVA_SLOT_DIR"] = os.path.join(work, "slots")
    children = []
    try:
        server, server_port = start([args.tmserver, "--port", "0", "--data", args.data, "--quiet"],
                                    os.path.join(work, "server.port"))
        children.append(server)
        relay, port = start([args.relay, "--target-port", str(server_port), "--delay-ms", "5",
                             "--max-seconds", "7200"], os.path.join(work, "relay.port"))
        children.append(relay)

        def read_day(cache=None):
            with brova.connect(DOMAIN, server="127.0.0.1", port=port, threaded=True, cache=cache) as c:
                seconds, table = timed(lambda: c.read_table(ITEMS, start=DAY[0], end=DAY[1]))
            assert len(table) == 86400
            return seconds

        warm = os.path.join(work, "warm")

        def cold():
            shutil.rmtree(warm, ignore_errors=True)
            return read_day(brova.cache.Cache(warm))

        times = turns({"without": read_day, "cold": cold, "cached": lambda: read_day(brova.cache.Cache(warm))},
                      args.rounds)
        report(f"cache: a day through delay_relay (10 ms round trip), {args.rounds} rounds", times, [
            ("without/cached", ratio(times, "without", "cached"), "target >= 50"),
            ("cold/without", ratio(times, "cold", "without"), "target <= 1.1")])

        with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster, \
                Client(cluster) as client:
            def one_read():
                with brova.connect(DOMAIN, server="127.0.0.1", port=port, threaded=True) as c:
                    seconds, table = timed(lambda: c.read_table(ITEMS, start=FIRST, end=END - HALF_SECOND))
                assert len(table) == 3 * 86400
                return seconds

            def on_cluster():
                frame = brova.dask.read_dataframe(DOMAIN, ITEMS, FIRST, END, partition="1h", server="127.0.0.1",
                                                  port=port, threaded=True)
                seconds, result = timed(lambda: client.compute(frame).result())
                assert len(result) == 3 * 86400
                return seconds

            def raw(*ranges):
                words = [str(x) for r in ranges for x in r]
                out = subprocess.run([args.raw, str(port), *words], check=True, capture_output=True, text=True)
                return float(out.stdout.split()[0])

            times = turns({
                "read_table": one_read,
                "dask": on_cluster,
                "raw x1": lambda: raw((FIRST, END - HALF_SECOND, 3 * 86400)),
                "raw x2": lambda: raw((FIRST, HALF - HALF_SECOND, 3 * 43200), (HALF, END - HALF_SECOND, 3 * 43200)),
            }, args.rounds)
        dask_speedup, raw_speedup = ratio(times, "read_table", "dask"), ratio(times, "raw x1", "raw x2")
        report(f"dask: three days through delay_relay (10 ms round trip), {args.rounds} rounds", times, [
            ("read_table/dask", dask_speedup, ""), ("raw x1/raw x2", raw_speedup, ""),
            ("(read_table/dask)/(raw)", [d / r for d, r in zip(dask_speedup, raw_speedup)], "target >= 0.8")])
    finally:
        for child in children:
            child.terminate()
            child.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
