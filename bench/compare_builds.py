#!/usr/bin/env python3
"""Two builds of one Google Benchmark program, run in turns (before, after,
before, after, ...), so that both meet the same load on a shared machine.

For each benchmark and each metric asked for it prints min / median / max
over the pairs of after/before, oriented so that above 1 is the after build
doing better: rates (a counter such as bulk_ev/s, or items_per_second) are
after/before, times (real_time) before/after.

  bench/compare_builds.py --before OLD/bench_core --after NEW/bench_core \\
      --filter 'BM_noop_library|BM_r8_1m_library' --metric real_time --pairs 7
  bench/compare_builds.py --before OLD/bench_bulk --after NEW/bench_bulk \\
      --metric bulk_ev/s --metric bulk/raw --pairs 5

A program that prints figures of its own after the JSON (such as a ratio
against a raw client measured in turns within the program, which holds
better than a rate on a loaded machine) is read with --line, a regular
expression whose groups are a name and a figure (higher is better):

  bench/compare_builds.py --before OLD/bench_core --after NEW/bench_core \\
      --filter NONE --line '^(\(.\) .*?)\s+library .* library/raw ([0-9.]+)' --pairs 9
"""
import argparse
import json
import re
import statistics
import subprocess
import sys

TIMES = {"real_time", "cpu_time"}


def run(binary, bench_filter, extra):
    cmd = [binary, "--benchmark_format=json"] + extra
    if bench_filter:
        cmd.append("--benchmark_filter=" + bench_filter)
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    # The JSON document (none when the filter matched nothing), then
    # whatever the program prints of its own.
    start = out.find("{")
    if start < 0:
        return {}, out
    doc, end = json.JSONDecoder().raw_decode(out[start:])
    results = {b["name"]: b for b in doc["benchmarks"] if b.get("run_type", "iteration") == "iteration"}
    return results, out[start + end:]


def figures(text, pattern):
    found = {}
    for line in text.splitlines():
        m = re.search(pattern, line)
        if m:
            found[m.group(1).strip()] = float(m.group(2))
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--before", required=True)
    parser.add_argument("--after", required=True)
    parser.add_argument("--filter", default="")
    parser.add_argument("--metric", action="append", default=[])
    parser.add_argument("--line", help="regular expression: (name)(figure) in the program's own output")
    parser.add_argument("--pairs", type=int, default=5)
    parser.add_argument("extra", nargs="*", help="more arguments for both programs")
    args = parser.parse_args()

    ratios = {}
    for pair in range(args.pairs):
        before, before_text = run(args.before, args.filter, args.extra)
        after, after_text = run(args.after, args.filter, args.extra)
        if args.line:
            b_figures, a_figures = figures(before_text, args.line), figures(after_text, args.line)
            for name, b in b_figures.items():
                if a_figures.get(name) and b:
                    ratios.setdefault((name, "figure"), []).append(a_figures[name] / b)
        for name in before:
            if name not in after:
                continue
            for metric in args.metric:
                b, a = before[name].get(metric), after[name].get(metric)
                if not b or not a:
                    continue
                ratios.setdefault((name, metric), []).append(b / a if metric in TIMES else a / b)
        print(f"pair {pair + 1}/{args.pairs} done", file=sys.stderr)

    print(f"after/before over {args.pairs} pairs (above 1: the after build does better): min / median / max")
    for (name, metric), values in ratios.items():
        print(f"  {name:50s} {metric:12s} {min(values):6.3f} / {statistics.median(values):6.3f} / {max(values):6.3f}")


if __name__ == "__main__":
    main()
