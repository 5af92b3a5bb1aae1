#!/usr/bin/env bash
# The app's command line without a display: --help and --version in the usual
# form, a one-line error (not an abort) when no display can be had, and the
# manual page rendering without warnings.
#
#   cli-test.sh APP_PROGRAM MAN_PAGE
set -uo pipefail
app=$1 page=$2
failures=0
check() {
  local what=$1
  shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}
x=$(mktemp -d)
trap 'rm -rf "$x"' EXIT
bare=(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$app")

"${bare[@]}" --help >"$x/out" 2>"$x/err"
check "--help exits 0 without a display" test $? -eq 0
check "--help starts with the usage line" grep -q '^Uso: halvex-vpn-app \[--background\]$' "$x/out"
check "--help names every option" grep -q -- '--version' "$x/out"
check "--help writes nothing on standard error" test ! -s "$x/err"
"${bare[@]}" -h >"$x/out2" 2>/dev/null
check "-h is --help" cmp -s "$x/out" "$x/out2"

"${bare[@]}" --version >"$x/out" 2>"$x/err"
check "--version exits 0" test $? -eq 0
check "--version prints name and version on one line" grep -qxE 'halvex-vpn-app [0-9][^ ]*' "$x/out"
check "--version is one line" test "$(wc -l <"$x/out")" -eq 1

# No display at all, then a display nobody answers at.
for case in "none" "dead"; do
  if [ "$case" = none ]; then
    timeout 20 "${bare[@]}" --background >"$x/out" 2>"$x/err"
  else
    timeout 20 env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM DISPLAY=:987 "$app" --background >"$x/out" 2>"$x/err"
  fi
  rc=$?
  check "no display ($case): exit 1, not an abort ($rc)" test "$rc" -eq 1
  check "no display ($case): one line on standard error" test "$(wc -l <"$x/err")" -eq 1
  check "no display ($case): it says so" grep -q '^halvex-vpn-app: nenhuma tela gráfica' "$x/err"
done

if command -v groff >/dev/null 2>&1; then
  groff -ww -z -man "$page" >"$x/groff" 2>&1
  check "the manual page renders without warnings" test ! -s "$x/groff"
fi
if command -v man >/dev/null 2>&1; then
  MANWIDTH=80 man -l "$page" >"$x/man" 2>&1
  check "man -l shows the page" grep -q 'halvex-vpn-app' "$x/man"
fi
echo "$failures failed"
[ "$failures" -eq 0 ]
