#!/usr/bin/env bash
# The placing helper (run by pkexec as root for the app's move) against
# hostile bundles and places, for real, as root, with a scratch /opt: a mount
# namespace of its own with a tmpfs there, so the machine's /opt never changes.
#
#   place-test.sh BUILD_DIR
#
# Each case builds a bundle owned by an ordinary user (nobody), who asks for
# the placing (pkexec names them in PKEXEC_UID), maybe puts something at the
# place, runs the helper and checks what it said and what /opt holds
# afterwards.
set -euo pipefail

build=$(cd "$1" && pwd)
helper=$build/app/installer/halvex-vpn-place
if [ "${2:-}" != inside ]; then
  [ "$(id -u)" -eq 0 ] || {
    echo "skipped: the helper runs as root"
    exit 77
  }
  [ -x "$helper" ] || {
    echo "skipped: $helper is not built"
    exit 77
  }
  command -v unshare >/dev/null || {
    echo "skipped: unshare is missing"
    exit 77
  }
  exec unshare --mount bash "$0" "$1" inside
fi

mount --make-rprivate /
mount -t tmpfs -o mode=0755 halvex-place-test /opt
work=$(mktemp -d "$build/packaging/place-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
fails=0
fail() {
  echo "FAIL: $*" >&2
  fails=$((fails + 1))
}
place=/opt/halvex-vpn
export PKEXEC_UID=65534

# listing DIR: every path with type, mode and owner, sorted.
listing() { (cd "$1" && find . -printf '%y %m %u:%g %p\n' | sort); }

# A user's bundle with a program, a script and a nested folder.
new_bundle() {
  local b=$work/bundle
  rm -rf "$b" "$place"
  mkdir -p "$b/bin" "$b/agent/sub"
  printf '#!/bin/sh\necho app\n' >"$b/bin/halvex-vpn-app"
  printf 'setup\n' >"$b/agent/setup.sh"
  printf 'x\n' >"$b/agent/sub/data"
  chmod 0755 "$b/bin/halvex-vpn-app"
  chmod 0644 "$b/agent/setup.sh" "$b/agent/sub/data"
  chown -R 65534:65534 "$b"
}

# Case table, fields split by "@": name, what to do to the bundle or the
# place (may set check= to a command run afterwards), helper arguments after
# the bundle, expected status, text expected on stderr, what /opt must hold
# afterwards ("placed", "untouched").
while IFS='@' read -r name arrange args want_status want_err want_opt; do
  [ -n "$name" ] || continue
  new_bundle
  b=$work/bundle
  eval "$arrange"
  before=$(listing /opt)
  set +e
  # The helper must not hang on a pipe: a bound the test cannot outlive.
  # shellcheck disable=SC2086 # the arguments column
  err=$(timeout 60 "$helper" "$b" $args 2>&1 >/dev/null)
  status=$?
  set -e
  [ "$status" = "$want_status" ] || fail "$name: status $status, expected $want_status ($err)"
  [[ $err == *"$want_err"* ]] || fail "$name: stderr [$err] lacks [$want_err]"
  case $want_opt in
    placed)
      [ "$(stat -c '%U:%G %a' "$place")" = "root:root 755" ] || fail "$name: the place is $(stat -c '%U:%G %a' "$place")"
      bad=$(find "$place" \( ! -user root -o ! -group root -o -perm /7022 -o ! \( -type f -o -type d \) \) -printf '%p %m %u %y\n' 2>&1 || true)
      [ -z "$bad" ] || fail "$name: copies with a foreign owner, a special or group/other-write bit, or not a file: $bad"
      [ "$(ls -A /opt)" = halvex-vpn ] || fail "$name: /opt holds $(ls -A /opt | tr '\n' ' ')"
      ;;
    untouched)
      [ "$(listing /opt)" = "$before" ] || fail "$name: /opt changed: $(diff <(echo "$before") <(listing /opt) | grep '^[<>]' | head -n 5)"
      ;;
  esac
  eval "${check:-:}"
  check=
done <<'EOF_CASES'
plain bundle@:@@0@@placed
setuid program is no longer setuid@cp /bin/true "$b/bin/id"; chown 65534:65534 "$b/bin/id"; chmod 4755 "$b/bin/id"; check='[ "$(stat -c %a $place/bin/id)" = 755 ] || fail "setuid: mode $(stat -c %a $place/bin/id)"'@@0@@placed
setgid folder and world-writable script@chmod 2777 "$b/agent/sub"; chmod 0777 "$b/agent/setup.sh"; check='[ "$(stat -c %a $place/agent/setup.sh) $(stat -c %a $place/agent/sub)" = "755 755" ] || fail "modes: $(stat -c %a $place/agent/setup.sh) $(stat -c %a $place/agent/sub)"'@@0@@placed
the place given explicitly@:@/opt/halvex-vpn@0@@placed
a private folder stays private@chmod 0700 "$b/agent/sub"; chmod 0600 "$b/agent/sub/data"; chmod 0750 "$b/bin"; chmod 0711 "$b/bin/halvex-vpn-app"; check='[ "$(stat -c %a $place/agent/sub) $(stat -c %a $place/agent/sub/data) $(stat -c %a $place/bin) $(stat -c %a $place/bin/halvex-vpn-app)" = "700 600 750 711" ] || fail "private modes: $(stat -c %a $place/agent/sub $place/agent/sub/data $place/bin $place/bin/halvex-vpn-app | tr "\n" " ")"'@@0@@placed
a folder of root's@chown -R 0:0 "$b"; chmod 0700 "$b"; chmod 0600 "$b/agent/setup.sh"@@1@belongs to uid 0, not to the account that asked (uid 65534)@untouched
one file of another account@chown 0:0 "$b/agent/sub/data"@@1@agent/sub/data belongs to uid 0@untouched
one folder of another account@chown 1:1 "$b/agent/sub"@@1@agent/sub belongs to uid 1@untouched
not a bundle: no program@rm "$b/bin/halvex-vpn-app"@@1@not an app bundle: it has no bin/halvex-vpn-app@untouched
not a bundle: the setup script a folder@rm "$b/agent/setup.sh"; mkdir "$b/agent/setup.sh"@@1@not an app bundle: it has no agent/setup.sh@untouched
not a bundle: a home folder@b=$work/home; mkdir -p "$b/.ssh"; echo key >"$b/.ssh/id"; chown -R 65534:65534 "$b"@@1@not an app bundle@untouched
a symbolic link out of the bundle@ln -s /etc "$b/agent/etc"@@1@agent/etc is a symbolic link@untouched
a symbolic link as the bundle's agent folder@rm -rf "$b/agent"; ln -s /etc "$b/agent"@@1@not an app bundle: it has no agent/setup.sh@untouched
a symbolic link as the bundle's program@rm "$b/bin/halvex-vpn-app"; ln -s /bin/sh "$b/bin/halvex-vpn-app"@@1@not an app bundle: it has no bin/halvex-vpn-app@untouched
a named pipe@mkfifo "$b/agent/pipe"@@1@agent/pipe is a named pipe@untouched
a device@mknod "$b/agent/null" c 1 3@@1@agent/null is a device@untouched
another destination@:@/opt/other@2@goes to /opt/halvex-vpn only@untouched
a destination outside /opt@:@/etc/cron.d/x@2@goes to /opt/halvex-vpn only@untouched
a folder at the place no move put there@mkdir -p "$place/keep"; echo mine >"$place/keep/file"@@1@did not put there@untouched
a file at the place@echo mine >"$place"@@1@did not put there@untouched
a link at the place@ln -s /etc "$place"@@1@did not put there@untouched
/opt writable by others@chmod 0777 /opt; check='chmod 0755 /opt'@@1@/opt is not root's alone@untouched
EOF_CASES

# An earlier placing is replaced whole, with nothing left beside it; a
# relative bundle path and a trailing slash name the same bundle.
new_bundle
"$helper" "$work/bundle" >/dev/null 2>&1 || fail "first placing failed"
printf 'newer\n' >"$work/bundle/agent/setup.sh"
rm "$work/bundle/agent/sub/data"
(cd "$work" && "$helper" bundle/ >/dev/null 2>&1) || fail "second placing failed"
[ "$(cat $place/agent/setup.sh)" = newer ] || fail "the second placing did not replace the first"
[ -e $place/agent/sub/data ] && fail "a file of the first placing survived the second"
[ "$(ls -A /opt)" = halvex-vpn ] || fail "after a replacement /opt holds $(ls -A /opt | tr '\n' ' ')"

# PKEXEC_UID that is not a uid: refused.
new_bundle
set +e
err=$(PKEXEC_UID=abc "$helper" "$work/bundle" 2>&1)
status=$?
set -e
[ "$status" = 2 ] && [[ $err == *"PKEXEC_UID is not a uid"* ]] || fail "PKEXEC_UID=abc: status $status, [$err]"
[ -e "$place" ] && fail "PKEXEC_UID=abc: something was placed"

# Not root: refused before anything is read or written.
new_bundle
if command -v setpriv >/dev/null; then
  set +e
  err=$(setpriv --reuid=65534 --regid=65534 --clear-groups "$helper" "$work/bundle" 2>&1)
  status=$?
  set -e
  [ "$status" = 1 ] && [[ $err == *"must run as root"* ]] || fail "as nobody: status $status, [$err]"
fi

if [ "$fails" -ne 0 ]; then
  echo "$fails check(s) failed" >&2
  exit 1
fi
echo "placing helper: all cases passed"
