#!/usr/bin/env bash
# The service's sandbox as systemd itself rates it (offline: no running
# systemd needed), and that the unit is valid. The agent runs as root and
# parses control-plane answers: the exposure must stay at 4.0 ("OK") or less.
#
#   unit-security-test.sh UNIT_FILE
set -euo pipefail
unit=$1
command -v systemd-analyze >/dev/null || {
  echo "skipped: systemd-analyze is missing (package systemd)"
  exit 77
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$unit" "$work/halvex-vpn.service"
cd "$work"
fails=0
out=$(systemd-analyze security --offline=true ./halvex-vpn.service 2>&1) || true
level=$(printf '%s\n' "$out" | sed -n 's/^→ Overall exposure level for halvex-vpn.service: \([0-9.]*\) .*/\1/p')
echo "exposure: ${level:-?}"
if [ -z "$level" ]; then
  printf '%s\n' "$out" >&2
  echo "FAIL: systemd-analyze gave no exposure level" >&2
  exit 1
fi
awk -v l="$level" 'BEGIN { exit !(l <= 4.0) }' || {
  printf '%s\n' "$out" | grep '✗' >&2
  echo "FAIL: exposure $level is above 4.0" >&2
  fails=1
}
# Unknown or misspelt directives are only warnings to systemd, which then
# runs the service without them: none may be there.
verify=$(systemd-analyze verify ./halvex-vpn.service 2>&1 | grep -v 'is not executable: No such file or directory' || true)
if [ -n "$verify" ]; then
  echo "FAIL: systemd-analyze verify: $verify" >&2
  fails=1
fi
exit $fails
