#!/usr/bin/env bash
# brova-hapi: a day of the magnetometer survey (86,400 events, five items) as
# HAPI CSV over loopback HTTP (curl) against tmread --csv of the same day,
# then HAPI binary and JSON against HAPI CSV, taking turns (tmread, csv,
# binary, json) ROUNDS times (default 5, or BROVA_BENCH_HAPI_ROUNDS). Prints
# events per second of each, the min/median/max of the ratios, and the
# gateway's CPU time per event of each format (from /proc).
set -euo pipefail
build=${1:-build-bench}
rounds=${BROVA_BENCH_HAPI_ROUNDS:-5}
src=$(cd "$(dirname "$0")/.." && pwd)
tmread=$build/examples/tmread/tmread
hapi=$build/gateway/brova-hapi
for b in "$tmread" "$hapi" "$build/server/tmserver"; do
  [ -x "$b" ] || { echo "$b not built"; exit 1; }
done

export tmread hapi rounds
"$src/scripts/with-tmserver" --build "$build" --arg --quiet -- bash -c '
  set -euo pipefail
  out=$(mktemp -d)
  "$hapi" --listen 127.0.0.1:0 --server 127.0.0.1 --port "$BROVA_TEST_PORT" --die-with-parent > "$out/line" &
  pid=$!
  trap "kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf $out" EXIT
  for _ in $(seq 1 200); do grep -q listening "$out/line" 2>/dev/null && break; sleep 0.1; done
  url=$(sed -n "s/^brova-hapi listening on //p" "$out/line")
  [ -n "$url" ] || { echo "brova-hapi did not start"; exit 1; }
  events=86400
  calc() { awk "BEGIN {print $1}"; }
  # CPU time (user + system) of the gateway so far, in clock ticks.
  ticks() { awk "{print \$14 + \$15}" /proc/$pid/stat; }
  hz=$(getconf CLK_TCK)
  # run NAME COMMAND...: seconds; checks what came back.
  run() {
    local name=$1 start end got
    shift
    start=$(date +%s.%N)
    "$@" > "$out/$name"
    end=$(date +%s.%N)
    case $name in
      tmread) got=$(($(wc -l < "$out/$name") - 1)) ;;
      csv) got=$(wc -l < "$out/$name") ;;
      binary) got=$(($(stat -c %s "$out/$name") / (24 + 3 * 8 + 4 + 32))) ;;
      json) got=$(grep -c "^\[" "$out/$name") ;;
    esac
    [ "$got" -eq "$events" ] || { echo "$name: $got events, not $events" >&2; exit 1; }
    calc "$end - $start"
  }
  data="$url/data?dataset=demo/sc1/mag/survey&start=2024-03-01T00:00:00Z&stop=2024-03-02T00:00:00Z"
  declare -A cpu=([csv]=0 [binary]=0 [json]=0)
  r_csv=() r_bin=() r_json=() rates=()
  for r in $(seq 1 "$rounds"); do
    t_tm=$(run tmread "$tmread" --server 127.0.0.1 --port "$BROVA_TEST_PORT" --domain demo sc1 mag survey \
             --start 2024-03-01T00:00:00Z --end 2024-03-01T23:59:59.999Z --csv Bx By Bz FRAME MODE)
    declare -A t=()
    for f in csv binary json; do
      before=$(ticks)
      t[$f]=$(run $f curl -sSf "$data&format=$f")
      cpu[$f]=$(calc "${cpu[$f]} + $(ticks) - $before")
    done
    r_csv+=("$(calc "$t_tm / ${t[csv]}")")
    r_bin+=("$(calc "${t[csv]} / ${t[binary]}")")
    r_json+=("$(calc "${t[csv]} / ${t[json]}")")
    printf "round %d: tmread %7.0f  csv %7.0f  binary %7.0f  json %7.0f events/s\n" "$r" \
      "$(calc "$events / $t_tm")" "$(calc "$events / ${t[csv]}")" "$(calc "$events / ${t[binary]}")" \
      "$(calc "$events / ${t[json]}")"
  done
  spread() { printf "%s\n" "$@" | sort -g | awk "{v[NR]=\$1} END {printf \"%.2f / %.2f / %.2f\", v[1], v[int((NR+1)/2)], v[NR]}"; }
  printf "a day of 5 items (86400 events), %d rounds, min / median / max:\n" "$rounds"
  printf "  HAPI csv rate / tmread --csv rate:  %s\n" "$(spread "${r_csv[@]}")"
  printf "  HAPI binary rate / HAPI csv rate:   %s\n" "$(spread "${r_bin[@]}")"
  printf "  HAPI json rate / HAPI csv rate:     %s\n" "$(spread "${r_json[@]}")"
  for f in csv binary json; do
    printf "  gateway CPU per event, %-6s       %.2f us\n" "$f" "$(calc "${cpu[$f]} / $hz / ($rounds * $events) * 1e6")"
  done
'
