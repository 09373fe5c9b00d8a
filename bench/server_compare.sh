#!/usr/bin/env bash
# Compares two tmserver builds under the server benchmark: rounds of
# bench_server against the baseline binary and the build's own, taking turns
# (A, B, A, B, ...), then per benchmark the ratio of requests per second
# (build / baseline) of each round as min, median and max.
#
#   bench/server_compare.sh BUILD_DIR BASELINE_TMSERVER [ROUNDS]
set -euo pipefail
build=$1
baseline=$2
rounds=${3:-5}
bench=$build/bench/bench_server
[ -x "$bench" ] || { echo "no $bench (configure with -DBROVA_BUILD_BENCH=ON)" >&2; exit 2; }
[ -x "$baseline" ] || { echo "no baseline tmserver $baseline" >&2; exit 2; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# name,req/s per benchmark of one run; a failed request fails the comparison.
run() {
  BROVA_BENCH_TMSERVER=$1 "$bench" --benchmark_format=csv 2>/dev/null |
    awk -F, 'NR > 1 { gsub(/"/, "", $1); if ($(NF-1) != 0) { print "errors in " $1 > "/dev/stderr"; exit 1 } print $1 "," $NF }'
}
for ((i = 0; i < rounds; ++i)); do
  run "$baseline" >"$out/a$i"
  run "$build/server/tmserver" >"$out/b$i"
done
printf '%-64s %8s %8s %8s  %s\n' benchmark min median max "(req/s of the build / the baseline)"
for ((i = 0; i < rounds; ++i)); do
  paste -d, "$out/a$i" "$out/b$i"
done | awk -F, '{ ratio[$1] = ratio[$1] " " $4 / $2 } END { for (n in ratio) print n ratio[n] }' | sort |
  while read -r name values; do
    sorted=$(tr ' ' '\n' <<<"$values" | sort -g)
    count=$(wc -l <<<"$sorted")
    printf '%-64s %8.3f %8.3f %8.3f\n' "$name" "$(head -1 <<<"$sorted")" \
      "$(sed -n "$((count / 2 + 1))p" <<<"$sorted")" "$(tail -1 <<<"$sorted")"
  done
