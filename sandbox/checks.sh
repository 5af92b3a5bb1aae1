# Check helpers shared by the sandbox's test scripts (sourced): `check WHAT CMD…`
# prints ok/FAIL and counts failures in $failures; `eq GOT WANT` explains a mismatch.
# shellcheck shell=bash
failures=0
check() {
  local what=$1
  shift
  if "$@"; then
    echo "ok   $what"
  else
    echo "FAIL $what"
    failures=$((failures + 1))
  fi
}
eq() {
  [ "$1" = "$2" ] && return 0
  echo "     got '$1', want '$2'"
  return 1
}
