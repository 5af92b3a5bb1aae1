#!/usr/bin/env bash
# The real .deb with the real dpkg, in a throw-away world: a mount namespace
# whose /etc, /usr, /opt and /var are overlays on tmpfs (the machine's own
# dpkg database and files never change), with its own /run, network and
# process namespaces. Builds the package with CPack, runs lintian on it, then:
#
#   dpkg -i          the service files, the support directory, the group
#   the daemon       started by hand (no systemd runs here) answers GET_STATUS
#                    on its socket, also for a member of the group
#   dpkg -i again    an upgrade keeps the user's configuration
#   dpkg -r          the configuration and device key stay, the rest goes
#   dpkg --purge     no file of ours is left (walk before and after)
#
#   deb-test.sh BUILD_DIR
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
  trap 'rm -rf "$work"' EXIT
  cpack --config "$build/CPackConfig.cmake" -B "$work/cpack" >"$work/cpack.log" 2>&1 || {
    cat "$work/cpack.log" >&2
    exit 1
  }
  deb=$(find "$work/cpack" -maxdepth 1 -name 'halvex-vpn_*.deb' | head -n 1)
  [ -n "$deb" ] || {
    echo "cpack made no halvex-vpn .deb" >&2
    exit 1
  }
  echo "== $(basename "$deb")"
  dpkg-deb --info "$deb" | sed -n 's/^ \(Depends\|Recommends\|Installed-Size\):/   \1:/p'

  echo "== lintian"
  # lintian warns when run as root; its findings are what counts.
  lintian --fail-on error --display-info "$deb" 2> >(grep -v 'running with root privileges' >&2) ||
    {
      echo "lintian reports errors" >&2
      exit 1
    }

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
# bookkeeping, the account tools' backups and lock, and the folders the
# sandbox world's tools leave in this private /run.
walk() {
  find /etc /usr /opt /var /run -xdev -printf '%y %p\n' 2>/dev/null |
    grep -Ev ' /var/lib/dpkg/(status|status-old|available|lock|lock-frontend|triggers/.*|updates/.*)$| /var/log/dpkg\.log$| /etc/(group|gshadow|passwd|shadow)-$| /etc/\.pwd\.lock$| /run/(netns|wireguard)$' |
    sort
}
before=$(walk)

agent=/usr/local/bin/halvex-vpn
support=/var/lib/halvex-vpn
socket=/var/run/halvex-vpn.sock

# --- install, as "sudo apt install" by the user nobody would run it
echo "-- dpkg -i"
SUDO_UID=65534 dpkg -i "$deb" || fail "dpkg -i failed"
expect_eq "package state" "$(dpkg-query -W -f='${Status}' halvex-vpn 2>/dev/null)" "install ok installed"
expect_eq "agent program" "$(meta "$agent")" "755 root:root"
expect_eq "support directory" "$(meta "$support")" "755 root:root"
expect_eq "config.json" "$(meta "$support/config.json")" "600 root:root"
cmp -s /opt/halvex-vpn/agent/config.json.template "$support/config.json" || fail "config.json is not the template"
expect_eq "installed VERSION is what the agent reports" "$(cat "$support/VERSION")" "$("$agent" version)"
expect_eq "unit" "$(meta /etc/systemd/system/halvex-vpn.service)" "644 root:root"
expect_eq "unit enabled for boot" "$(readlink /etc/systemd/system/multi-user.target.wants/halvex-vpn.service)" \
  "/etc/systemd/system/halvex-vpn.service"
for m in /etc/opt/chrome/native-messaging-hosts/com.halvex.vpn.json /etc/chromium/native-messaging-hosts/com.halvex.vpn.json; do
  expect_eq "manifest $m" "$(meta "$m")" "644 root:root"
done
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
expect_eq "socket" "$(meta "$socket")" "660 root:halvex-vpn"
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

# --- remove: configuration and device key stay, the service goes
echo "-- dpkg -r"
dpkg -r halvex-vpn || fail "dpkg -r failed"
for f in "$agent" /etc/systemd/system/halvex-vpn.service /etc/systemd/system/multi-user.target.wants/halvex-vpn.service \
  "$support/VERSION" /etc/opt/chrome/native-messaging-hosts/com.halvex.vpn.json /opt/halvex-vpn; do
  [ -e "$f" ] && fail "$f is still there after dpkg -r"
done
[ -f "$support/config.json" ] || fail "dpkg -r removed config.json"
[ -f "$support/device.key" ] || fail "dpkg -r removed the device key"

# --- purge: nothing of ours is left
echo "-- dpkg --purge"
dpkg --purge halvex-vpn || fail "dpkg --purge failed"
getent group halvex-vpn >/dev/null && fail "the halvex-vpn group is still there after the purge"
after=$(walk)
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
