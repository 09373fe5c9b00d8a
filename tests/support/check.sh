# Shared by the shell tests of the example programs: the counts of checks
# passed and failed, one check of a command's exit status and output, and
# the verdict. Source it; then call check_run and finally checks_done.
failures=0
passes=0

# check_run NAME EXPECTED_STATUS PATTERN -- command...: the command must end
# with the status and print (on either stream) a line matching PATTERN.
check_run() {
  local name=$1 want=$2 pattern=$3
  shift 4
  local out status
  out=$("$@" 2>&1)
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

checks_done() {
  echo "$passes passed, $failures failed"
  [ "$failures" -eq 0 ]
}
