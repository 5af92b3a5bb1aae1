#!/usr/bin/env bash
# Runs a test program beside a real systemd-resolved on a bus of its own: in a
# private mount and network namespace, dbus-daemon and systemd-resolved from
# the container root that sandbox/e2e/systemd-root.sh builds once, their /run
# a fresh tmpfs. The program finds the bus in HALVEX_TEST_SYSTEM_BUS and the
# root (for resolvectl) in HALVEX_TEST_RESOLVED_ROOT.
#
#   resolved_world.sh SYSTEMD_ROOT_SCRIPT PROGRAM [ARGS...]
#
# Exits 77 (skipped) when not root or when the root or the daemons cannot be had.
set -euo pipefail

if [ "${1:-}" != --inside ]; then
  [ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root"; exit 77; }
  command -v unshare >/dev/null || { echo "SKIP: no unshare"; exit 77; }
  rc=0
  root=$(bash "$1") || rc=$?
  [ $rc -eq 0 ] || { echo "SKIP: no systemd root (status $rc)"; exit 77; }
  shift
  exec unshare --mount --net --propagation private bash "$0" --inside "$root" "$@"
fi
root=$2
shift 2

pids=()
finish() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap finish EXIT

# Nothing of this reaches the cached root: every mount lives and dies with
# this namespace.
mount -t tmpfs -o mode=0755 tmpfs "$root/run"
mount -t proc proc "$root/proc"
mount --rbind /sys "$root/sys"
mount --rbind /dev "$root/dev"
mount -t tmpfs tmpfs "$root/tmp"
ip link set lo up

mkdir -p "$root/run/dbus" "$root/run/systemd"
log=$root/run/daemons.log
chroot "$root" dbus-daemon --system --nofork --nopidfile >>"$log" 2>&1 &
pids+=($!)
for ((i = 0; i < 100; i++)); do [ -S "$root/run/dbus/system_bus_socket" ] && break; sleep 0.05; done
[ -S "$root/run/dbus/system_bus_socket" ] || { echo "SKIP: dbus-daemon did not start"; exit 77; }

# It gives up root for its own user once it has its bus name.
chroot "$root" /lib/systemd/systemd-resolved >>"$log" 2>&1 &
pids+=($!)
up=no
for ((i = 0; i < 100; i++)); do
  if chroot "$root" busctl --system status org.freedesktop.resolve1 >/dev/null 2>&1; then up=yes; break; fi
  sleep 0.05
done
[ $up = yes ] || { cat "$log"; echo "SKIP: systemd-resolved did not start"; exit 77; }

export HALVEX_TEST_SYSTEM_BUS="unix:path=$root/run/dbus/system_bus_socket"
export HALVEX_TEST_RESOLVED_ROOT="$root"
rc=0
"$@" || rc=$?
[ $rc -eq 0 ] || { echo "--- dbus-daemon and systemd-resolved"; cat "$log"; }
exit $rc
