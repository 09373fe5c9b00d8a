#!/usr/bin/env bash
# tmread against a running tmserver (started by scripts/with-tmserver):
# typed and untyped items, arrays, the event limit, the end of a stream, a
# clear message with the right exit status for every kind of failure, the
# CSV output (read back with Python's csv module), windows of requests and
# the progress line.
set -u
tmread=$1
# shellcheck source=../support/check.sh
source "$(dirname "$0")/../support/check.sh"

# check NAME EXPECTED_STATUS PATTERN -- tmread arguments...
check() {
  local name=$1 want=$2 pattern=$3
  shift 4
  check_run "$name" "$want" "$pattern" -- "$tmread" "$@"
}

mag=(--domain demo sc1 mag survey --stream MAG_SURVEY_2024_061_0000.tmd)
items=(--domain test t1 items all --stream TEST_ITEMS_2024_061_0000.tmd)

check "typed items, event limit" 0 '^01-Mar-2024:00:00:01\.000 +11\.879 +1 +CALIBRATION *$' -- \
  "${mag[@]}" --max 2 R8:Bx I4:FRAME C:MODE
check "limit reached is said" 0 '^\(2 events, the most asked for\)$' -- "${mag[@]}" --max 2 R8:Bx
check "untyped items from the server" 0 '^01-Mar-2024:00:00:04\.000 +\[4, -5, 2147483647, -2147483648\] +\[4\.5, -1\.5\] +\[4\.25, -0\.5, 1e\+300\] +event 4 +\[\] *$' -- \
  "${items[@]}" I4 R4 R8 TEXT EMPTY_R8
check "end of stream" 0 '^\(5 events; the stream ended: ' -- "${items[@]}" TEXT
check "single connection, time range" 0 '^01-Mar-2024:12:00:02\.000 +43202 *$' -- \
  --threaded --domain demo sc1 mag survey --start "2024-03-01 12:00:02" --end "2024-03-01 12:00:02.5" FRAME
check "long arrays and texts are summarised" 0 '\[0, 0\.5, 1, 1\.5, 2, 2\.5, \.\.\. 1000000 values\] +abcdefghijklmnopqrstuvwxyzabcdefghijklmn\.\.\. \(65536 bytes\)' -- \
  --domain demo sc1 bench blocks --stream BNCH_BLOCK_2024_061_0000.tmd R8_1M TEXT_64K

check "unknown domain" 1 'selecting the domain failed \(server status 11 TMS_UNKNOWN_DOMAIN\)' -- \
  --domain demo sc1 mag nothing --stream x Bx
check "unknown stream" 1 'selecting the stream failed \(server status 20' -- \
  --domain demo sc1 mag survey --stream NO_SUCH.tmd Bx
check "unknown item" 1 'the stream has no item "Nope"' -- "${mag[@]}" Nope
check "item of the wrong type" 1 'reading item "MODE" failed \(server status 41' -- "${mag[@]}" R8:MODE
# A port the test bound and closed again: nobody listens there.
closed_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
check "no server: the host, the port and the reason" 1 \
  "failed \\(error -1201[^)]*\\): Could not make setup connection to server 127\\.0\\.0\\.1 \\(cannot connect to 127\\.0\\.0\\.1 port $closed_port: Connection refused\\)\$" -- \
  --port "$closed_port" "${mag[@]}" Bx
check "bad port" 1 '--port 0: Port number outside valid range\.' -- --port 0 "${mag[@]}" Bx

check "help" 0 '^Usage: tmread' -- --help
check "domain missing" 2 'is required' -- --stream x Bx
check "stream and range together" 2 'either --stream' -- "${mag[@]}" --start "2024-03-01 00:00:00" Bx
check "range half given" 2 'needs both --start and --end' -- --domain a b c d --start "2024-03-01 00:00:00" Bx
check "short domain" 2 '--domain needs four names' -- --domain a b c
check "bad item type" 2 'unknown item type in "X9:Bx"' -- "${mag[@]}" X9:Bx
check "bad limit" 2 '--max needs a number of events' -- "${mag[@]}" --max many Bx
check "unknown option" 2 'unknown option --colour' -- "${mag[@]}" --colour Bx
check "version" 0 '^tmread \(brova\) [0-9]+\.[0-9]+\.[0-9]+$' -- --version

# Times: ISO 8601 and the absolute form in; a time that does not exist, or
# any text that is no time, is a bad command line (2) quoting the text.
range=(--domain demo sc1 mag survey)
for start in "2024-03-01T12:00:02Z" "2024-061T12:00:02" "2024-03-01T13:00:02+01:00" "01-Mar-2024:12:00:02.000"; do
  check "start $start" 0 '^01-Mar-2024:12:00:02\.000 +43202 *$' -- "${range[@]}" --start "$start" --end "2024-03-01 12:00:02.5" FRAME
done
check "a start given as a date" 0 '^\(5 events; the stream ended: ' -- "${range[@]}" --start 2024-03-01 --end 2024-03-01T00:00:04.999 FRAME
while IFS='|' read -r text why; do
  check "start $text refused" 2 "^tmread: --start: Cannot read the time \"$text\": $why$" -- \
    "${range[@]}" --start "$text" --end "2024-03-02" FRAME
done <<'TIMES'
2024-02-30 00:00:00|February 2024 has days 01 to 29
2024-03-01 24:00:01|after 24:00:00 comes 00:00:00 of the next day
2024-03-01 12:00:00 junk|unexpected " junk" at the end
yesterday|expected ISO 8601 .*
TIMES
check "end refused as well" 2 '^tmread: --end: Cannot read the time "2023-02-29"' -- "${range[@]}" --start 2024-03-01 --end 2023-02-29 FRAME
for f in xml ""; do
  check "bad time format \"$f\"" 2 "--time-format is iso, absolute or comparison, not \"$f\"" -- "${mag[@]}" --time-format "$f" Bx
done
check "table in the comparison form" 0 '^2024-03-01 00:00:01\.000 +1 *$' -- "${mag[@]}" --max 2 --time-format comparison FRAME
check "table in ISO 8601" 0 '^2024-03-01T00:00:01\.000Z +1 *$' -- "${mag[@]}" --max 2 --time-format iso FRAME
for t in -1 abc 1e9 nan ""; do
  check "bad time-out \"$t\"" 2 "--timeout needs seconds from 0 to 2000000, not \"$t\"" -- "${mag[@]}" --timeout "$t" Bx
done
check "time-out 0 waits as long as it takes" 0 '^\(1 event, the most asked for\)$' -- "${mag[@]}" --timeout 0 --max 1 Bx

# A listener that takes connections and never answers: --timeout ends the
# wait with exit 1 and the library's message.
silent_port=$(mktemp)
python3 -c '
import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(8)
print(s.getsockname()[1], file=open(sys.argv[1], "w"), flush=True)
time.sleep(20)' "$silent_port" &
silent=$!
for _ in $(seq 100); do [ -s "$silent_port" ] && break; sleep 0.05; done
check "time-out against a silent server, with its host and port" 1 \
  "failed \\(error -1210[^)]*\\): Timed out after 300 ms .* \\(the server at 127\\.0\\.0\\.1 port $(cat "$silent_port") did not complete the set-up\\)\$" -- \
  --server 127.0.0.1 --port "$(cat "$silent_port")" --timeout 0.3 "${mag[@]}" Bx
kill "$silent" 2>/dev/null; wait "$silent" 2>/dev/null; rm -f "$silent_port"

# --site takes one site's settings for this run; the default site stays.
sitecfg=$2
site_home=$(mktemp -d)
(
  export HOME=$site_home
  unset KORVEL_Server KORVEL_TM
  passes=0 failures=0
  "$sitecfg" -c && "$sitecfg" -a -s usual && "$sitecfg" -d -s usual && "$sitecfg" -m port=1 -s usual &&
    "$sitecfg" -a -s other && "$sitecfg" -m "port=$BROVA_TEST_PORT" -s other
  check_run "site other read without becoming the default" 0 '^\(1 event, the most asked for\)$' -- \
    "$tmread" --site other "${mag[@]}" --max 1 Bx
  check_run "the default site is still usual" 0 '^usual .*\(DEFAULT\)' -- "$sitecfg" -l
  check_run "an unknown site" 1 'site "nowhere" is not in the site file' -- "$tmread" --site nowhere "${mag[@]}" Bx
  echo "site checks: $passes $failures" >"$site_home/counts"
)
read -r _ _ site_passes site_failures <"$site_home/counts" || site_failures=1
passes=$((passes + site_passes))
failures=$((failures + site_failures))
rm -rf "$site_home"

check "all and max together" 2 '--all reads every event; it does not go with --max' -- "${mag[@]}" --all --max 3 Bx
for w in 0 65537 -4 many; do
  check "bad window $w" 2 "--window needs a number of requests from 1 to 65536, not \"$w\"" -- "${mag[@]}" --window "$w" Bx
done

# A time as tmread prints it starts a range as well as the comparison form.
check "printed time as range start" 0 '^01-Mar-2024:12:00:04\.000 +43204 *$' -- \
  --domain demo sc1 mag survey --start 01-Mar-2024:12:00:03.000 --end "2024-03-01 12:00:04" FRAME
check "printed time, only the range" 0 '^\(2 events; the stream ended: ' -- \
  --domain demo sc1 mag survey --start 01-Mar-2024:12:00:03.000 --end 01-Mar-2024:12:00:04.000 FRAME

# same NAME -- ARGS...: one request at a time and 256 in flight print the same.
same() {
  local name=$1
  shift 2
  local one many s1 s2
  one=$("$tmread" --window 1 "$@" 2>&1); s1=$?
  many=$("$tmread" --window 256 "$@" 2>&1); s2=$?
  if [ $s1 -ne 0 ] || [ $s2 -ne 0 ] || [ "$one" != "$many" ] || [ $(wc -l <<<"$one") -lt 3 ]; then
    echo "FAIL $name: status $s1 / $s2, outputs differ:"
    diff <(echo "$one") <(echo "$many") | head -20
    failures=$((failures + 1))
  else
    echo "ok   $name"
    passes=$((passes + 1))
  fi
}
same "window 1 and 256, table" -- "${mag[@]}" --max 3000 Bx By Bz FRAME MODE
same "window 1 and 256, csv to the end" -- "${items[@]}" --csv --all I4 R4 R8 TEXT EMPTY_R8 EMPTY_TEXT
same "window 1 and 256, time range across a mode change" -- --domain demo sc1 mag survey \
  --start "2024-03-01 12:59:00" --end "2024-03-01 13:01:00" --csv FRAME MODE

# csv NAME PYTHON -- ARGS...: the output read by Python's csv module as
# `rows`; the checks are Python statements on it. Standard error must stay
# empty (no progress line when it is not a terminal).
csv_check() {
  local name=$1 code=$2
  shift 3
  local out err status why
  err=$(mktemp)
  out=$("$tmread" --csv "$@" 2>"$err")
  status=$?
  why=$(python3 -c "
import csv, io, sys
csv.field_size_limit(sys.maxsize)
rows = list(csv.reader(io.StringIO(sys.stdin.read(), newline=''), strict=True))
$code" 2>&1 <<<"$out")
  if [ $status -ne 0 ] || [ -s "$err" ] || [ -n "$why" ]; then
    echo "FAIL $name: status $status, stderr: $(cat "$err")"
    echo "$why" | tail -5
    failures=$((failures + 1))
  else
    echo "ok   $name"
    passes=$((passes + 1))
  fi
  rm -f "$err"
}
csv_check "csv: header, one row per event, arrays whole" '
assert rows[0] == ["time", "I4", "R4", "R8", "TEXT", "EMPTY_R8", "EMPTY_TEXT"], rows[0]
assert len(rows) == 6, len(rows)
assert rows[5] == ["2024-03-01T00:00:04.000Z", "4 -5 2147483647 -2147483648", "4.5 -1.5", "4.25 -0.5 1e+300", "event 4", "", ""], rows[5]' -- \
  "${items[@]}" I4 R4 R8 TEXT EMPTY_R8 EMPTY_TEXT
csv_check "csv: a million values and 64 KiB of text, not cut" '
assert len(rows) == 2
values = rows[1][1].split(" ")
assert len(values) == 1000000 and float(values[999999]) == 999999 * 0.5, len(values)
assert rows[1][2] == ("abcdefghijklmnopqrstuvwxyz" * 2521)[:65536]' -- \
  --domain demo sc1 bench blocks --stream BNCH_BLOCK_2024_061_0000.tmd R8_1M TEXT_64K
csv_check "csv: --max and reals read back exactly" '
assert len(rows) == 4 and rows[3][0] == "2024-03-01T00:00:02.000Z", rows
assert [r[1:] for r in rows[1:3]] == [["12.144", "3.007", "29.992", "0", "CALIBRATION"], ["11.879", "2.919", "30.036", "1", "CALIBRATION"]], rows' -- \
  "${mag[@]}" --max 3 Bx By Bz FRAME MODE

# Texts that CSV must quote: a stream written here, served by a second server.
tmserver=$(dirname "$tmread")/../../server/tmserver
with_tmserver=$(cd "$(dirname "$0")/../.." && pwd)/scripts/with-tmserver
quotes=$(mktemp -d)
mkdir -p "$quotes/q/s/i/e"
python3 - "$quotes/q/s/i/e/QUOTES.tmd" <<'PY'
import struct, sys
texts = ['say "hi", then\nbye', 'plain', '', '""', 'a,b\r\nc']
items = [(4, b"NOTE"), (2, b"PAIR")]
out = b"BRTM" + struct.pack(">HHIdd", 1, len(items), len(texts), 15400.0, 15400.0 + (len(texts) - 1) / 86400)
for kind, name in items:
    out += struct.pack(">BB", kind, len(name)) + name
for i, t in enumerate(texts):
    raw = t.encode()
    out += struct.pack(">d", 15400.0 + i / 86400) + struct.pack(">I", len(raw)) + raw
    out += struct.pack(">Iff", 2, i + 0.1, -i)
open(sys.argv[1], "wb").write(out)
PY
export -f csv_check
export tmread failures passes
quoted=$("$with_tmserver" --tmserver "$tmserver" --data "$quotes" -- bash -c '
  csv_check "csv: quotes doubled, commas and line breaks inside quoted fields" "
assert rows[0] == [\"time\", \"NOTE\", \"PAIR\"]
assert [r[1] for r in rows[1:]] == [\"say \\\"hi\\\", then\\nbye\", \"plain\", \"\", \"\\\"\\\"\", \"a,b\\r\\nc\"], rows
assert rows[2][2] == \"1.1 -1\", rows[2]" -- --domain q s i e --stream QUOTES.tmd C:NOTE R4:PAIR')
rm -rf "$quotes"
echo "$quoted"
if grep -q '^ok ' <<<"$quoted"; then passes=$((passes + 1)); else failures=$((failures + 1)); fi

# A stream that ends on a failure (a scripted server answers the find after
# the second event with status 23): exit 1 with the server's words, in every
# output mode, after the rows read; its normal end (30) exits 0.
peer_port=$(mktemp)
rm -f "$peer_port"
python3 "$(dirname "$0")/failing_end_peer.py" "$peer_port" 2 23 &
peer=$!
for _ in $(seq 100); do [ -s "$peer_port" ] && break; sleep 0.05; done
peer_args=(--threaded --server 127.0.0.1 --port "$(cat "$peer_port")" --domain a b c d --stream S)
ended='^tmread: the stream ended on a failure after 2 events \(server status 23 TMS_CORRUPT_STREAM\): The stream file changed since it was selected$'
check "failing end, table" 1 "$ended" -- "${peer_args[@]}" R8:X
check "failing end, table rows kept" 1 '^01-Mar-2024:00:00:01\.000 +1 *$' -- "${peer_args[@]}" R8:X
check "failing end, csv" 1 "$ended" -- "${peer_args[@]}" --csv R8:X
check "failing end, csv rows kept" 1 '^2024-03-01T00:00:01\.000Z,1$' -- "${peer_args[@]}" --csv R8:X
check "failing end, one request at a time" 1 "$ended" -- "${peer_args[@]}" --csv --window 1 R8:X
kill "$peer" 2>/dev/null; wait "$peer" 2>/dev/null
rm -f "$peer_port"
python3 "$(dirname "$0")/failing_end_peer.py" "$peer_port" 2 30 &
peer=$!
for _ in $(seq 100); do [ -s "$peer_port" ] && break; sleep 0.05; done
peer_args=(--threaded --server 127.0.0.1 --port "$(cat "$peer_port")" --domain a b c d --stream S)
check "normal end of the scripted stream" 0 '^\(2 events; the stream ended: ' -- "${peer_args[@]}" R8:X
kill "$peer" 2>/dev/null; wait "$peer" 2>/dev/null
rm -f "$peer_port"

# Times finer than a millisecond: five events 0.2 ms apart keep five distinct
# ISO 8601 times, and pandas reads every CSV time as the event's time.
fine=$(mktemp -d)
mkdir -p "$fine/f/s/i/e"
python3 - "$fine/f/s/i/e/FINE.tmd" <<'PY'
import struct, sys
times = [15400.0 + i * 0.0002 / 86400 for i in range(5)]
out = b"BRTM" + struct.pack(">HHIdd", 1, 1, len(times), times[0], times[-1]) + struct.pack(">BB", 3, 1) + b"X"
for i, t in enumerate(times):
    out += struct.pack(">dId", t, 1, float(i))
open(sys.argv[1], "wb").write(out)
PY
fine_out=$("$with_tmserver" --tmserver "$tmserver" --data "$fine" --arg --quiet -- \
  bash -c '"$0" --domain f s i e --stream FINE.tmd --csv X' "$tmread" 2>&1)
fine_status=$?
rm -rf "$fine"
fine_why=$(python3 -c '
import sys
lines = sys.stdin.read().splitlines()
want = ["time,X"] + [f"2024-03-01T00:00:00.000{i * 200:03d}Z,{i}".replace("00.000000Z", "00.000Z") for i in range(5)]
assert lines == want, lines' <<<"$fine_out" 2>&1)
if [ $fine_status -eq 0 ] && [ -z "$fine_why" ]; then
  echo "ok   csv: times 0.2 ms apart stay distinct"; passes=$((passes + 1))
else
  echo "FAIL csv: times 0.2 ms apart stay distinct: status $fine_status"; echo "$fine_out"; echo "$fine_why" | tail -3
  failures=$((failures + 1))
fi

# Debian's python3, which has the packages of scripts/install-deps.
pandas_python=$(command -v /usr/bin/python3 || command -v python3)
if "$pandas_python" -c 'import pandas' 2>/dev/null; then
  pandas_why=$("$tmread" --domain demo sc1 mag survey --stream MAG_LIVE.daq --csv --max 5000 FRAME 2>&1 |
    "$pandas_python" -c '
import io, sys, pandas
# Times 0.2 ms apart, some whole milliseconds and some not, in one column.
fine = pandas.read_csv(io.StringIO(sys.argv[1]), parse_dates=[0])
assert list(fine["time"] - fine["time"][0]) == [pandas.Timedelta(microseconds=200 * i) for i in range(5)], fine
frame = pandas.read_csv(sys.stdin, parse_dates=[0])
assert len(frame) == 5000 and str(frame["time"].dtype).startswith("datetime64[ns"), frame.dtypes
# Each event is FRAME seconds after 2024-03-01, the UR8 15400.0.
want = pandas.Timestamp("2024-03-01", tz=frame["time"].dt.tz) + pandas.to_timedelta(frame["FRAME"], unit="s")
assert (frame["time"] == want).all(), frame[frame["time"] != want].head()' "$fine_out" 2>&1)
  if [ -z "$pandas_why" ]; then
    echo "ok   csv: pandas reads the times"; passes=$((passes + 1))
  else
    echo "FAIL csv: pandas reads the times"; echo "$pandas_why" | tail -5; failures=$((failures + 1))
  fi
else
  echo "skip csv: pandas reads the times (no pandas for python3; scripts/install-deps installs python3-pandas)"
fi

# On a terminal the progress goes to standard error and is cleared at the end.
if command -v script >/dev/null; then
  typescript=$(mktemp)
  script -qec "'$tmread' --domain demo sc1 mag survey --start '2024-03-01 00:00:00' --end '2024-03-01 00:10:00' --csv FRAME >/dev/null" "$typescript" >/dev/null 2>&1
  status=$?
  progress=$(tr '\r' '\n' <"$typescript")
  if [ $status -eq 0 ] && grep -Eq '^tmread: [0-9]+ events, [0-9]+ events/s, [0-9]+% of the time range' <<<"$progress" &&
      [ -z "$(tr '\r' '\n' <"$typescript" | grep -v '^Script \(started\|done\)' | tail -n 2 | tr -d ' \n')" ]; then
    echo "ok   progress on a terminal"
    passes=$((passes + 1))
  else
    echo "FAIL progress on a terminal: status $status"
    cat -v "$typescript" | head -10
    failures=$((failures + 1))
  fi
  rm -f "$typescript"
fi

checks_done
