#!/usr/bin/env bash
# examples/cpp/read_stream against a running tmserver (started by
# scripts/with-tmserver): the events of a stream, arrays and failed cells,
# the summary of the columns, and the error and exit status of a failure.
set -u
read_stream=$1
source_dir=$2
# shellcheck source=../support/check.sh
source "$(dirname "$0")/../support/check.sh"

# The error database, found below a client home, names every error.
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
ln -s "$source_dir/client/error" "$home/config"
export KORVEL_Brova_Client_Home=$home

# check NAME EXPECTED_STATUS PATTERN -- command...
check() { check_run "$@"; }

items=(test t1 items all TEST_ITEMS_2024_061_0000.tmd)

check "first event" 0 '^2024-03-01 00:00:00\.000  Bx = 12\.144  By = 3\.007  Bz = 29\.992$' -- "$read_stream"
check "fifth event" 0 '^2024-03-01 00:00:04\.000  Bx = 11\.948  By = 2\.872  Bz = 30\.091$' -- "$read_stream"
check "five events" 0 '^5$' -- bash -c '"$1" | grep -c "^2024-"' count "$read_stream"
check "columns summed up" 0 '^  Bz: 600 values from 29\.816 to 30\.409, mean 30\.1092$' -- "$read_stream"
check "arrays and a failed cell" 0 '^2024-03-01 00:00:01\.000  R8 = \[1\.25, -0\.5, 1e\+300\]  I4 = \[1, -2, 2\.14748e\+09, -2\.14748e\+09\]  TEXT = \(status 41\)$' -- \
  "$read_stream" "${items[@]}" 2 R8 I4 TEXT
check "the stream ends first" 0 '^5 events from TEST_ITEMS_2024_061_0000\.tmd:$' -- "$read_stream" "${items[@]}" 9 R8
check "unknown domain" 1 '^read_stream: TMS_UNKNOWN_DOMAIN \(11\): ' -- "$read_stream" demo sc1 mag nothing x
check "unknown stream" 1 '^read_stream: TMS_UNKNOWN_STREAM \(20\): ' -- "$read_stream" demo sc1 mag survey NO_SUCH.tmd
check "no server" 1 '^read_stream: TM_ERR_CONNECT \(-1201\): Could not make setup connection to server 127\.0\.0\.1 \(cannot connect to 127\.0\.0\.1 port 1: Connection refused\)$' -- \
  env KORVEL_TM=1 "$read_stream"
check "usage" 2 '^usage: read_stream ' -- "$read_stream" demo sc1

checks_done
