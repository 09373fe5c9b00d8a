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

import os
import shutil
import sys

from bench_support import HALF_SECOND, Workspace, arguments, beside_raw, ratio, raw_reader, report, timed, turns

DOMAIN = "demo sc1 mag survey"
ITEMS = ["Bx:r8", "By:r8", "Bz:r8", "FRAME:i4", "MODE:char"]
DAY = ("2024-03-01", "2024-03-01T23:59:59.999")
FIRST, HALF, END = 15400.0, 15401.5, 15403.0  # UR8 of the three days' start, middle and end


def main():
    args = arguments("BROVA_BENCH_DASK_ROUNDS", 3)

    import brova
    import brova.cache
    import brova.dask
    from distributed import Client, LocalCluster

    with Workspace("bench_dask.") as space:
        work = space.path
        os.environ["BROVA_SLOT_DIR"] = os.path.join(work, "slots")
        port = space.relay(args.relay, space.tmserver(args.tmserver, args.data), 5)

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

            raw = raw_reader(args.raw, port)

            beside_raw(f"dask: three days through delay_relay (10 ms round trip), {args.rounds} rounds",
                       {"read_table": one_read, "dask": on_cluster}, raw, (FIRST, HALF, END, 3 * 86400),
                       args.rounds)


if __name__ == "__main__":
    sys.exit(main())
