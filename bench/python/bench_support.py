"""What the Python benchmark scripts share: helper programs started on a
free port, the sides of a comparison in turns, and min / median / max."""

import contextlib
import os
import shutil
import statistics
import subprocess
import tempfile
import time


def start(args, port_file):
    """Starts a helper program with --port-file; (process, its first port)."""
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


class Workspace(contextlib.AbstractContextManager):
    """A scratch folder and the helper programs started in it, which end
    (and the folder goes) with the block."""

    def __init__(self, prefix):
        self.path = tempfile.mkdtemp(prefix=prefix)
        self.children = []

    def start(self, name, args):
        """start() with the port file in the folder; returns the port."""
        process, port = start(args, os.path.join(self.path, f"{name}.port"))
        self.children.append(process)
        return port

    def tmserver(self, program, data):
        return self.start("tmserver", [program, "--host", "127.0.0.1", "--port", "0", "--data", data, "--quiet"])

    def relay(self, program, target_port, delay_ms):
        return self.start("relay", [program, "--target-port", str(target_port), "--delay-ms", str(delay_ms),
                                    "--max-seconds", "7200"])

    def __exit__(self, *exc):
        for child in self.children:
            child.terminate()
            child.wait()
        shutil.rmtree(self.path, ignore_errors=True)
        return False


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


def arguments(rounds_variable, rounds):
    """The options of the scripts that read through delay_relay beside raw
    pipelined clients; the rounds default to $rounds_variable, else rounds."""
    import argparse

    parser = argparse.ArgumentParser()
    parser.add_argument("--tmserver", required=True)
    parser.add_argument("--relay", required=True)
    parser.add_argument("--raw", required=True)
    parser.add_argument("--data", required=True)
    parser.add_argument("--rounds", type=int, default=int(os.environ.get(rounds_variable, str(rounds))))
    args, _ = parser.parse_known_args()  # scripts/bench passes Google Benchmark's options
    return args


def raw_reader(program, port):
    """raw(*ranges): seconds that raw_range_reader takes for ranges of
    (start, end, events), one pipelined client each, all at once."""
    def raw(*ranges):
        words = [str(x) for r in ranges for x in r]
        out = subprocess.run([program, str(port), *words], check=True, capture_output=True, text=True)
        return float(out.stdout.split()[0])
    return raw


HALF_SECOND = 0.5 / 86400


def beside_raw(title, sides, raw, span, rounds):
    """Two sides, {name: read}, one reader first, then two at once, in turns
    beside raw pipelined clients (raw_reader) reading the span (start,
    middle, end, events; end excluded): one for all of it against two for
    its halves. Reports the sides' speed-up against the raw clients' (at
    least 0.8)."""
    start, middle, end, events = span
    (one, _), (two, _) = sides.items()
    times = turns({**sides, "raw x1": lambda: raw((start, end - HALF_SECOND, events)),
                   "raw x2": lambda: raw((start, middle - HALF_SECOND, events // 2),
                                         (middle, end - HALF_SECOND, events // 2))}, rounds)
    speedup, raws = ratio(times, one, two), ratio(times, "raw x1", "raw x2")
    report(title, times, [(f"{one}/{two}", speedup, ""), ("raw x1/raw x2", raws, ""),
                          (f"({one}/{two})/(raw)", [s / r for s, r in zip(speedup, raws)], "target >= 0.8")])
