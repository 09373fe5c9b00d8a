#!/usr/bin/env bash
# tmread against a running tmserver (started by scripts/with-tmserver):
# typed and untyped items, arrays, the event limit, the end of a stream, and
# a clear message with the right exit status for every kind of failure.
set -u
tmread=$1
failures=0
passes=0

# check NAME EXPECTED_STATUS PATTERN -- tmread arguments...
check() {
  local name=$1 want=$2 pattern=$3
  shift 4
  local out status
  out=$("$tmread" "$@" 2>&1)
  status=$?
  if [ "$status" -ne "$want" ] || ! grep -Eq -- "$pattern" <<<"$out"; then
    echo "FAIL $name: status $status (want $want), output:"
    echo "$out"
    failures=$((failures + 1))
  else
    echo "ok   $name"
    passes=$((passes + 1))
  fi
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
check "bad time" 1 '--start "yesterday"' -- --domain demo sc1 mag survey --start yesterday --end "2024-03-01 00:00:00" Bx
check "no server" 1 'failed \(error -1201\): Could not make setup connection to server 127\.0\.0\.1' -- \
  --port 1 "${mag[@]}" Bx
check "bad port" 1 '--port 0: Port number outside valid range\.' -- --port 0 "${mag[@]}" Bx

check "help" 0 '^Usage: tmread' -- --help
check "domain missing" 2 'is required' -- --stream x Bx
check "stream and range together" 2 'either --stream' -- "${mag[@]}" --start "2024-03-01 00:00:00" Bx
check "range half given" 2 'needs both --start and --end' -- --domain a b c d --start "2024-03-01 00:00:00" Bx
check "short domain" 2 '--domain needs four names' -- --domain a b c
check "bad item type" 2 'unknown item type in "X9:Bx"' -- "${mag[@]}" X9:Bx
check "bad limit" 2 '--max needs a number of events' -- "${mag[@]}" --max many Bx
check "unknown option" 2 'unknown option --colour' -- "${mag[@]}" --colour Bx

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
