#!/usr/bin/env bash
# The real .deb with the real dpkg, in a throw-away world: a mount namespace
# whose /etc, /usr, /opt and /var are overlays on tmpfs (the machine's own
# dpkg database and files never change), with its own /run, network and
# process namespaces. The package is made as the README says, by
# scripts/package.sh on a clean build folder (lintian included), then:
#
#   dpkg -i          dpkg owns the agent, the unit and the manifests; nothing
#                    in /usr/local; the support directory, the group; how to
#                    start the agent where no systemd runs
#   the daemon       started by hand (no systemd runs here) answers GET_STATUS
#                    on its socket, also for a member of the group
#   dpkg -i again    an upgrade keeps the user's configuration
#   dpkg -r          stops the hand-started daemon; the configuration and
#                    device key stay, the rest goes
#   dpkg --purge     the file tree is exactly as before (walk before and after)
#
#   deb-test.sh BUILD_DIR
#
# HALVEX_TEST_DEB=<a .deb> skips the package build and tests that package.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=$(cd "$1" && pwd)
agentctl=$repo/sandbox/e2e/agentctl.py

if [ "${2:-}" != inside ]; then
  [ "$(id -u)" -eq 0 ] || {
    echo "skipped: needs root (namespaces, dpkg)"
    exit 77
  }
  for t in cpack dpkg dpkg-deb lintian unshare setpriv /usr/bin/python3; do
    command -v "$t" >/dev/null || {
      echo "skipped: $t is missing (scripts/install-deps.sh installs it)"
      exit 77
    }
  done
  grep -qw overlay /proc/filesystems || {
    echo "skipped: the kernel has no overlay file system"
    exit 77
  }

  work=$(mktemp -d "$build/packaging/deb-test.XXXXXX")
  outside=$(mktemp -d /tmp/halvex-deb-test.XXXXXX)
  trap 'rm -rf "$work" "$outside"' EXIT
  # scripts/package.sh builds in a clean folder of its own. Where the suite's
  # build keeps a compiler cache (scripts/test.sh), that folder is seen at the
  # suite's build path, in a mount namespace of this build's own, so that
  # every command line is the suite's and each compile comes from the cache
  # (read only). The package is the same: its programs are stripped, and no
  # path of the build is in them.
  package() {
    if [ -f "$build/ccache/ccache.conf" ] && command -v ccache >/dev/null &&
      [[ $repo/ != "$build"/* ]]; then
      # The cache's view and the record of its use lie outside the build
      # folder, which the package's folder covers there.
      mkdir -p "$work/build-deb" "$outside/view"
      # shellcheck disable=SC2016 # expanded by the inner shell
      unshare --mount --propagation private bash -c '
        set -e
        mount --bind "$1/ccache" "$4/view"
        mount --bind "$2/build-deb" "$1"
        cd "$3"
        BUILD_DIR=$1 CCACHE_DIR=$4/view CCACHE_BASEDIR=$3 CCACHE_READONLY=1 CCACHE_STATSLOG=$4/stats.log \
          CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache nice -n 19 bash scripts/package.sh
      ' package "$build" "$work" "$repo" "$outside" | sed "s|^package: $build/|package: $work/build-deb/|"
    else
      BUILD_DIR=$work/build-deb nice -n 19 bash "$repo/scripts/package.sh"
    fi
  }
  echo "== scripts/package.sh on a clean build folder"
  start=$SECONDS
  if [ -n "${HALVEX_TEST_DEB:-}" ]; then
    # A developer's shortcut to the dpkg part: a package made already.
    echo "   (HALVEX_TEST_DEB: using $HALVEX_TEST_DEB instead)"
    echo "package: $HALVEX_TEST_DEB" >"$work/package.log"
  # At the lowest priority: the suite runs time-bound tests beside this build.
  elif ! package >"$work/package.log" 2>&1; then
    tail -n 60 "$work/package.log" >&2
    echo "scripts/package.sh failed" >&2
    exit 1
  fi
  echo "   built and checked by lintian in $((SECONDS - start)) s"
  if [ -f "$outside/stats.log" ]; then
    echo "   compiles from the suite's cache: $(grep -c '_cache_hit$' "$outside/stats.log"), compiled: $(grep -c '^cache_miss$' "$outside/stats.log")"
  fi
  deb=$(sed -n 's/^package: \(.*\.deb\)$/\1/p' "$work/package.log")
  [ -n "$deb" ] && [ -f "$deb" ] || {
    tail -n 20 "$work/package.log" >&2
    echo "scripts/package.sh named no .deb" >&2
    exit 1
  }
  echo "== $(basename "$deb")"
  # The gateway's TCP relay is a server's program, not the client's.
  # grep reads the whole listing: with -q, dpkg-deb's broken pipe would fail
  # the pipeline and hide a match.
  if dpkg-deb -c "$deb" | grep 'halvex-tcp-relay' >/dev/null; then
    echo "the client package carries halvex-tcp-relay" >&2
    exit 1
  fi
  dpkg-deb --info "$deb" | sed -n 's/^ \(Depends\|Recommends\|Suggests\|Installed-Size\):/   \1:/p'
  # The programs are built with the distribution's hardening (by package.sh).
  [ -n "${HALVEX_TEST_DEB:-}" ] && echo "   (hardening not checked: not made by package.sh)"
  # Whether each program's calls are fortified where they can be is lintian's
  # verdict (package.sh fails on any tag); a program whose calls all have
  # unknown sizes, as the agent's do, has nothing to fortify. So the flags'
  # arrival is shown once: some program of ours calls a fortified function.
  fortified=()
  for p in usr/bin/halvex-vpn opt/halvex-vpn/bin/halvex-vpn-app opt/halvex-vpn/bin/halvex-vpn-place; do
    [ -z "${HALVEX_TEST_DEB:-}" ] || break
    dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$work" "./$p" 2>/dev/null || continue
    dyn=$(readelf -d "$work/$p")
    grep -q 'BIND_NOW\|FLAGS.*NOW' <<<"$dyn" || {
      echo "$p is not linked with immediate binding" >&2
      exit 1
    }
    # Read whole first: grep -q would stop at the first match and, under
    # pipefail, readelf's broken pipe would count as no match.
    syms=$(readelf -s --wide "$work/$p")
    grep -q '__[a-z_]*_chk' <<<"$syms" && fortified+=("$p")
  done
  if [ -z "${HALVEX_TEST_DEB:-}" ] && [ ${#fortified[@]} -eq 0 ]; then
    echo "no program of the package calls a fortified function: the hardening flags did not arrive" >&2
    exit 1
  fi
  [ ${#fortified[@]} -eq 0 ] || echo "   fortified calls in: ${fortified[*]}"

  echo "== dpkg in a throw-away root"
  unshare --mount --net --pid --fork --mount-proc bash "$0" "$build" inside "$work" "$deb"
  exit $?
fi

# ---------------------------------------------------------------- inside
work=$3
deb=$4
fails=0
fail() {
  echo "FAIL: $*" >&2
  fails=$((fails + 1))
}
expect_eq() { [ "$2" = "$3" ] || fail "$1: expected [$3], got [$2]"; }
meta() { stat -c '%a %U:%G' "$1"; }

mount --make-rprivate /
ov=$work/ov
mkdir -p "$ov"
mount -t tmpfs -o mode=0755 halvex-deb-test "$ov"
for d in etc usr opt var; do
  mkdir -p "$ov/$d/upper" "$ov/$d/work"
  mount -t overlay "halvex-deb-test-$d" -o "lowerdir=/$d,upperdir=$ov/$d/upper,workdir=$ov/$d/work" "/$d"
done
mount -t tmpfs -o mode=0755 halvex-deb-test-run /run
ip link set lo up

# Every path under the folders a package can touch, except dpkg's own
# bookkeeping, the account tools' backups and lock, the folders the sandbox
# world's tools leave in this private /run, and what other work on the
# machine changes below the overlays meanwhile (compiler cache, other
# tests' network namespaces, the real-systemd test's cached Debian root).
walk() {
  find /etc /usr /opt /var /run -xdev -printf '%y %p\n' 2>/dev/null |
    grep -Ev ' /var/lib/dpkg/(status|status-old|available|lock|lock-frontend|triggers/.*|updates/.*)$| /var/log/dpkg\.log$| /etc/(group|gshadow|passwd|shadow)-$| /etc/\.pwd\.lock$| /run/(netns|wireguard)$| /var/cache/ccache(/.*)?$| /var/cache/halvex-vpn-tests(/.*)?$| /etc/netns(/.*)?$' |
    sort
}
before=$(walk)
# dpkg removes an empty folder that the package ships and no other package
# owns on purge, even when it was there before (an empty /etc/opt, say):
# such folders are dpkg's to remove, not left-overs of ours.
dpkg_may_remove=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -n 's|^\./\(.*[^/]\)/$|/\1|p' |
  while read -r d; do
    [ -d "$d" ] && [ -z "$(ls -A "$d")" ] && ! dpkg -S "$d" >/dev/null 2>&1 && echo "d $d"
  done || true)

agent=/usr/bin/halvex-vpn
unit=/lib/systemd/system/halvex-vpn.service
support=/var/lib/halvex-vpn
socket=/var/run/halvex-vpn.sock

# --- install, as "sudo apt install" by the user nobody would run it
echo "-- dpkg -i"
SUDO_UID=65534 dpkg -i "$deb" >"$work/dpkg-i.log" 2>&1 || fail "dpkg -i failed: $(tail -n 5 "$work/dpkg-i.log")"
expect_eq "package state" "$(dpkg-query -W -f='${Status}' halvex-vpn 2>/dev/null)" "install ok installed"
for f in "$agent" "$unit" /etc/opt/chrome/native-messaging-hosts/com.halvex.vpn.json \
  /etc/chromium/native-messaging-hosts/com.halvex.vpn.json; do
  expect_eq "dpkg -S $f" "$(dpkg -S "$f" 2>/dev/null)" "halvex-vpn: $f"
done
expect_eq "files of the package in /usr/local" "$(dpkg -L halvex-vpn | grep '^/usr/local' || true)" ""
expect_eq "new paths in /usr/local" "$(diff <(grep ' /usr/local' <<<"$before") <(walk | grep ' /usr/local') | grep '^[<>]' || true)" ""
expect_eq "agent program" "$(meta "$agent")" "755 root:root"
expect_eq "support directory" "$(meta "$support")" "755 root:root"
expect_eq "config.json" "$(meta "$support/config.json")" "600 root:root"
cmp -s /opt/halvex-vpn/agent/config.json.template "$support/config.json" || fail "config.json is not the template"
expect_eq "installed VERSION is what the agent reports" "$(cat "$support/VERSION")" "$("$agent" version)"
expect_eq "unit" "$(meta "$unit")" "644 root:root"
grep -qx "ExecStart=$agent daemon" "$unit" || fail "the unit does not start $agent"
expect_eq "unit enabled for boot" "$(readlink /etc/systemd/system/multi-user.target.wants/halvex-vpn.service)" "$unit"
[ -e /etc/systemd/system/halvex-vpn.service ] && fail "a second unit in /etc/systemd/system"
for m in /etc/opt/chrome/native-messaging-hosts/com.halvex.vpn.json /etc/chromium/native-messaging-hosts/com.halvex.vpn.json; do
  expect_eq "manifest $m" "$(meta "$m")" "644 root:root"
  grep -q "\"path\": \"$agent\"" "$m" || fail "$m does not name $agent"
done
grep -qF "setsid -f $agent daemon" "$work/dpkg-i.log" || fail "without systemd, postinst does not say how to start the agent: $(cat "$work/dpkg-i.log")"
getent group halvex-vpn >/dev/null || fail "no halvex-vpn group"
id -nG nobody | grep -qw halvex-vpn || fail "the invoking user was not added to halvex-vpn"
[ -f /usr/share/polkit-1/actions/com.halvex.vpn.policy ] || fail "no polkit action"
if [ -x /opt/halvex-vpn/bin/halvex-vpn-app ]; then
  probe=$build/packaging/packaging_installer_status
  if [ -x "$probe" ]; then
    expect_eq "the app's Installer for the installed bundle" "$(QT_QPA_PLATFORM=offscreen "$probe" /opt/halvex-vpn)" ready
  else
    fail "the package holds the app, but the Installer probe was not built"
  fi
  for f in /usr/share/applications/halvex-vpn.desktop /etc/xdg/autostart/halvex-vpn.desktop; do
    [ -f "$f" ] || fail "no $f"
  done
  grep -qx 'Exec=/opt/halvex-vpn/bin/halvex-vpn-app --background' /etc/xdg/autostart/halvex-vpn.desktop ||
    fail "the autostart entry does not start the app in the background"
fi

# --- the installed configuration against the sandbox world: the template's
#     control plane and access code (the build's defaults) connect for real
world_tools_missing() {
  local t
  for t in ip nft wg wireguard-go dnsmasq curl dig getent setsid; do
    command -v "$t" >/dev/null || return 0
  done
  [ ! -x "$build/sandbox/controlplane/halvex-sandbox-controlplane" ]
}
member() { /usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1])).get(sys.argv[2], ""))' "$@"; }
if world_tools_missing; then
  echo "   (no sandbox world: its tools or control plane are missing)"
else
  export HALVEX_SANDBOX_PREFIX=hxpk- HALVEX_SANDBOX_CONTROLPLANE=$build/sandbox/controlplane/halvex-sandbox-controlplane
  if HALVEX_SANDBOX_ACCESS_CODE=$(member "$support/config.json" accessCode) \
    bash "$repo/sandbox/world.sh" up >"$work/world.log" 2>&1; then
    world_env=$(bash "$repo/sandbox/world.sh" env-path)
    ns=$(sed -n 's/^HX_NS_CLIENT=//p' "$world_env")
    echo_url=$(sed -n 's/^HX_ECHO_URL=//p' "$world_env")
    if [ "$(sed -n 's/^HX_CONTROLPLANE_URL=//p' "$world_env")" != "$(member "$support/config.json" controlPlaneUrl)" ]; then
      echo "   (the package was built for another control plane than the sandbox world's)"
    else
      ip netns exec "$ns" env HALVEX_PUBLIC_IP_URL="$echo_url" "$agent" daemon >>"$work/daemon.log" 2>&1 </dev/null &
      daemon=$!
      python3 "$agentctl" wait "$socket" --timeout 20 >/dev/null || fail "the daemon in the sandbox does not answer"
      answer=$(python3 "$agentctl" send "$socket" '{"type":"CONNECT","location":"BR"}' --timeout 60 || true)
      echo "   CONNECT (sandbox world) -> $answer"
      expect_eq "CONNECT with the packaged configuration" "$answer" '{"type":"CONNECT_RESULT","success":true}'
      python3 "$agentctl" send "$socket" '{"type":"DISCONNECT"}' --timeout 30 >/dev/null || fail "no answer to DISCONNECT"
      kill -TERM "$daemon" 2>/dev/null || true
      wait "$daemon" 2>/dev/null || true
    fi
    bash "$repo/sandbox/world.sh" down >>"$work/world.log" 2>&1 || true
  else
    fail "the sandbox world did not come up: $(tail -n 3 "$work/world.log")"
  fi
fi

# --- the daemon, as the service manager would start it
start_daemon() {
  "$agent" daemon >>"$work/daemon.log" 2>&1 </dev/null &
  daemon=$!
  python3 "$agentctl" wait "$socket" --timeout 20 >/dev/null || fail "the daemon does not answer GET_STATUS on $socket"
}
stop_daemon() {
  kill -TERM "$daemon" 2>/dev/null || true
  wait "$daemon" 2>/dev/null || true
}
start_daemon
status=$(python3 "$agentctl" send "$socket" '{"type":"GET_STATUS"}' --timeout 5 || true)
echo "   GET_STATUS -> $status"
[[ $status == '{"type":"STATUS","state":"READY",'*'"version":"'"$("$agent" version)"'"}' ]] || fail "unexpected status [$status]"
# Anyone may connect; the agent itself admits each peer by its credentials.
expect_eq "socket" "$(meta "$socket")" "666 root:halvex-vpn"
# The system's python: a per-user one (pyenv) is out of nobody's reach.
as_nobody=$(setpriv --reuid=65534 --regid=65534 --init-groups \
  /usr/bin/python3 "$agentctl" send "$socket" '{"type":"GET_STATUS"}' --timeout 5 || true)
[[ $as_nobody == '{"type":"STATUS"'* ]] || fail "a member of halvex-vpn cannot use the socket: [$as_nobody]"
stop_daemon
[ -s "$support/device.key" ] || fail "the daemon made no device key"

# --- upgrade (the same package again): the user's configuration stays
echo '{"controlPlaneUrl":"https://cp.example","accessCode":"mine"}' >"$support/config.json"
dpkg -i "$deb" || fail "dpkg -i over the installed package failed"
expect_eq "upgrade keeps config.json" "$(cat "$support/config.json")" '{"controlPlaneUrl":"https://cp.example","accessCode":"mine"}'
expect_eq "VERSION after upgrade" "$(cat "$support/VERSION")" "$("$agent" version)"

# --- remove: a hand-started daemon is stopped (it restores the network as it
#     ends); configuration and device key stay, the service goes
echo "-- dpkg -r"
start_daemon
dpkg -r halvex-vpn >"$work/dpkg-r.log" 2>&1 || fail "dpkg -r failed: $(tail -n 5 "$work/dpkg-r.log")"
# An ended child is a zombie, or gone once this shell has reaped it.
case $(awk '{ print $3 }' "/proc/$daemon/stat" 2>/dev/null || echo gone) in Z | gone | '') ended=1 ;; *) ended= ;; esac
if [ -z "$ended" ]; then
  fail "dpkg -r left the hand-started daemon running"
  stop_daemon
else
  wait "$daemon" 2>/dev/null && ended=0 || ended=$?
  expect_eq "the daemon's exit status after dpkg -r (a SIGTERM'd agent ends with 0)" "$ended" 0
fi
[ -e "$socket" ] && fail "the daemon's socket is still there after dpkg -r"
for f in "$agent" "$unit" /etc/systemd/system/multi-user.target.wants/halvex-vpn.service \
  "$support/VERSION" /opt/halvex-vpn/bin; do
  [ -e "$f" ] && fail "$f is still there after dpkg -r"
done
# Files in /etc are configuration files: dpkg keeps them until the purge.
[ -f /etc/opt/chrome/native-messaging-hosts/com.halvex.vpn.json ] ||
  fail "dpkg -r removed a configuration file (the Chrome manifest) before the purge"
[ -f "$support/config.json" ] || fail "dpkg -r removed config.json"
[ -f "$support/device.key" ] || fail "dpkg -r removed the device key"

# --- purge: nothing of ours is left
echo "-- dpkg --purge"
dpkg --purge halvex-vpn || fail "dpkg --purge failed"
getent group halvex-vpn >/dev/null && fail "the halvex-vpn group is still there after the purge"
after=$(walk)
if [ -n "$dpkg_may_remove" ]; then
  before=$(grep -vxF "$dpkg_may_remove" <<<"$before")
fi
if [ "$before" != "$after" ]; then
  fail "the purge left the system changed:"
  diff <(echo "$before") <(echo "$after") | grep '^[<>]' | head -n 40 >&2
fi

if [ "$fails" -ne 0 ]; then
  echo "$fails check(s) failed; daemon log:" >&2
  cat "$work/daemon.log" >&2 2>/dev/null || true
  exit 1
fi
echo "dpkg install, service start, upgrade, remove and purge: all checks passed"
