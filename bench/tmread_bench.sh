#!/usr/bin/env bash
# tmread --csv --all of the day list MAG_LIVE.daq (259,200 events, 5 items)
# against tmserver: one request at a time (--window 1, as the loop of single
# calls) against the default window, taking turns, ROUNDS times (default 3,
# or BROVA_BENCH_TMREAD_ROUNDS). Prints events per second of each and the
# min/median/max of the ratio default/--window 1.
set -euo pipefail
build=${1:-build-bench}
rounds=${BROVA_BENCH_TMREAD_ROUNDS:-3}
src=$(cd "$(dirname "$0")/.." && pwd)
tmread=$build/examples/tmread/tmread
if [ ! -x "$tmread" ] || [ ! -x "$build/server/tmserver" ]; then
  echo "tmread or tmserver not built in $build"
  exit 1
fi

export tmread rounds
"$src/scripts/with-tmserver" --build "$build" --arg --quiet -- bash -c '
  set -euo pipefail
  calc() { awk "BEGIN {print $1}"; }
  # run WINDOW_OPTION...: seconds, and the number of events read
  run() {
    local start end rows
    start=$(date +%s.%N)
    rows=$("$tmread" --domain demo sc1 mag survey --stream MAG_LIVE.daq --csv --all "$@" Bx By Bz FRAME MODE | wc -l)
    end=$(date +%s.%N)
    echo "$(calc "$end - $start") $((rows - 1))"
  }
  before=() after=() ratios=()
  for r in $(seq 1 "$rounds"); do
    read -r s1 n1 < <(run --window 1)
    read -r s2 n2 < <(run)
    [ "$n1" -eq 259200 ] && [ "$n2" -eq 259200 ] || { echo "read $n1 and $n2 events, not 259200"; exit 1; }
    b=$(calc "$n1 / $s1"); a=$(calc "$n2 / $s2")
    before+=("$b"); after+=("$a"); ratios+=("$(calc "$a / $b")")
    printf "round %d: --window 1 %8.0f events/s (%.1f s)   default window %8.0f events/s (%.1f s)\n" "$r" "$b" "$s1" "$a" "$s2"
  done
  median() { printf "%s\n" "$@" | sort -g | awk "{v[NR]=\$1} END {print v[int((NR+1)/2)]}"; }
  spread() { printf "%s\n" "$@" | sort -g | awk "{v[NR]=\$1} END {printf \"%.2f / %.2f / %.2f\", v[1], v[int((NR+1)/2)], v[NR]}"; }
  printf "tmread --csv --all MAG_LIVE.daq, 259200 events, median of %d rounds:\n" "$rounds"
  printf "  --window 1 (before)     %8.0f events/s\n" "$(median "${before[@]}")"
  printf "  default window (after)  %8.0f events/s\n" "$(median "${after[@]}")"
  printf "  after/before min / median / max: %s\n" "$(spread "${ratios[@]}")"
'
