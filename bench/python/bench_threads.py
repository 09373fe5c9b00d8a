"""bench_python_threads: Python threads, each with a connection of its own,
against the same reads one after the other, the sides taking turns (the
first side changing every round):

  loop    two per-call loops of 50 events (find_event, then read Bx: two
          round trips an event) through delay_relay with a 10 ms round trip
          (5 ms each way), each on its own connection: one after the other
          against two threads at once; at least 1.8.
  halves  the two halves of a day of "demo sc1 mag survey" (43,200 events x
          Bx, By, Bz, FRAME, MODE each) by read_table on loopback: one after
          the other against two threads at once, beside two raw pipelined
          clients of the protocol (raw_range_reader) against one; the
          threads' speed-up at least 0.8 of the raw clients'.

Each ratio is printed as min / median / max over the rounds.

    bench_threads.py --tmserver PATH --relay PATH --raw PATH --data DIR [--rounds N]
"""

import sys
import threading
import time

from bench_support import Workspace, arguments, beside_raw, ratio, raw_reader, report, turns

DOMAIN = "demo sc1 mag survey"
STREAM = "MAG_SURVEY_2024_061_0000.tmd"
ITEMS = ["Bx:r8", "By:r8", "Bz:r8", "FRAME:i4", "MODE:char"]
LOOP_EVENTS = 50
DAY, HALF = 15400.0, 0.5  # UR8 of the day's start, and half a day


def at_once(*reads):
    """Seconds from the start of the reads, each on a thread of its own, to the end of the last."""
    errors = []

    def run(read):
        try:
            read()
        except BaseException as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=run, args=(read,)) for read in reads]
    begin = time.perf_counter()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    seconds = time.perf_counter() - begin
    if errors:
        raise errors[0]
    return seconds


def in_turn(*reads):
    begin = time.perf_counter()
    for read in reads:
        read()
    return time.perf_counter() - begin


def loop(c):
    """The per-call loop of LOOP_EVENTS events from the stream's start."""
    def read():
        c.select_stream(STREAM)
        for _ in range(LOOP_EVENTS):
            assert c.find_event()
            c.read("Bx")
    return read


def half(c, which):
    """read_table of one half of the day."""
    first = DAY + which * HALF

    def read():
        table = c.read_table(ITEMS, start=first, end=first + HALF, closed="left")
        assert len(table) == 43200
    return read


def main():
    args = arguments("BROVA_BENCH_THREADS_ROUNDS", 5)

    import brova

    with Workspace("bench_threads.") as space:
        server = space.tmserver(args.tmserver, args.data)
        relay = space.relay(args.relay, server, 5)

        def connection(port):
            return brova.connect(DOMAIN, server="127.0.0.1", port=port, threaded=True)

        with connection(relay) as a, connection(relay) as b:
            loops = loop(a), loop(b)
            loops[0](), loops[1]()  # warm-up
            times = turns({"in turn": lambda: in_turn(*loops), "threads": lambda: at_once(*loops)}, args.rounds)
        report(f"loop: two per-call loops of {LOOP_EVENTS} events through delay_relay (10 ms round trip), "
               f"{args.rounds} rounds", times, [("in turn/threads", ratio(times, "in turn", "threads"),
                                                 "target >= 1.8")])

        raw = raw_reader(args.raw, server)

        with connection(server) as a, connection(server) as b:
            halves = half(a, 0), half(b, 1)
            beside_raw(f"halves: two halves of a day by read_table on loopback, {args.rounds} rounds",
                       {"in turn": lambda: in_turn(*halves), "threads": lambda: at_once(*halves)}, raw,
                       (DAY, DAY + HALF, DAY + 2 * HALF, 86400), args.rounds)


if __name__ == "__main__":
    sys.exit(main())
