#!/usr/bin/env bash
# Builds, once per machine, the Debian root a container with a real systemd as
# PID 1 boots from (systemd, dbus, systemd-resolved and the agent's libraries),
# and prints its path. Taken from the mirror this machine's apt already uses;
# kept under a cache folder; concurrent callers wait for the one that builds.
#
#   systemd-root.sh            prints the root's path, building it when missing
#   HALVEX_SYSTEMD_ROOT=DIR    another place for it
#
# Exits 77 when the root cannot be built here (no debootstrap, no mirror).
set -euo pipefail

root=${HALVEX_SYSTEMD_ROOT:-/var/cache/halvex-vpn-tests/systemd-root-bookworm-2}
[ -f "$root/.complete" ] && { echo "$root"; exit 0; }
[ "$(id -u)" -eq 0 ] || { echo "SKIP: the root is built as root" >&2; exit 77; }
command -v debootstrap >/dev/null || { echo "SKIP: no debootstrap" >&2; exit 77; }

mirror() {
  local f line
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    # The first deb source whose suites name the release itself.
    awk 'BEGIN{RS=""} /Types:[^\n]*deb/ && /Suites:[^\n]*bookworm( |$|\n)/ {
           if (match($0, /URIs:[ \t]*[^ \t\n]+/)) { s=substr($0, RSTART, RLENGTH); sub(/URIs:[ \t]*/, "", s); print s; exit } }' "$f"
  done | head -n 1
  if [ -f /etc/apt/sources.list ]; then
    while read -r line; do
      set -- $line
      [ "${1:-}" = deb ] && [ "${3:-}" = bookworm ] && { echo "$2"; return; }
    done </etc/apt/sources.list
  fi
}
url=$(mirror | head -n 1)
[ -n "$url" ] || { echo "SKIP: no bookworm mirror in apt's sources" >&2; exit 77; }

mkdir -p "$(dirname "$root")"
exec 9>"$root.lock"
flock 9
[ -f "$root/.complete" ] && { echo "$root"; exit 0; }
rm -rf "$root" "$root.new"
# The agent's libraries: what its program links, as Debian names them here.
pkgs=systemd,systemd-sysv,dbus,systemd-resolved,libnss-resolve,iproute2,nftables,libc-bin
pkgs+=,libssl3,libsodium23,libcurl4,libsystemd0,libstdc++6
if ! debootstrap --variant=minbase --include="$pkgs" bookworm "$root.new" "$url" >"$root.log" 2>&1; then
  tail -n 20 "$root.log" >&2
  rm -rf "$root.new"
  echo "SKIP: debootstrap from $url failed" >&2
  exit 77
fi
# A network manager that rewrites the resolver or resolved's uplink settings,
# masked below until a test starts it, as it takes every interface it finds.
# Through apt in the new root (its polkit does not configure inside
# debootstrap), with the machine's resolver lent for the download.
rm -f "$root.new/etc/resolv.conf"
touch "$root.new/etc/resolv.conf"
if ! unshare --mount --propagation private sh -c '
    mount --bind /etc/resolv.conf "$1/etc/resolv.conf" && mount -t proc proc "$1/proc" && mount -t tmpfs tmpfs "$1/run" &&
    chroot "$1" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends network-manager &&
    chroot "$1" apt-get clean' sh "$root.new" >>"$root.log" 2>&1; then
  tail -n 20 "$root.log" >&2
  rm -rf "$root.new"
  echo "SKIP: network-manager could not be installed in the root" >&2
  exit 77
fi
chroot "$root.new" systemd-machine-id-setup >/dev/null
chroot "$root.new" systemctl mask systemd-firstboot.service systemd-networkd-wait-online.service >/dev/null 2>&1 || true
# Nothing else takes the container's links.
chroot "$root.new" systemctl disable systemd-networkd.service >/dev/null 2>&1 || true
chroot "$root.new" systemctl mask NetworkManager.service NetworkManager-wait-online.service >/dev/null 2>&1 || true
rm -f "$root.new/etc/resolv.conf"
touch "$root.new/.complete"
mv "$root.new" "$root"
# Earlier layouts of the root are of no use any more.
for old in "$(dirname "$root")"/systemd-root-bookworm-1; do
  [ "$old" != "$root" ] && rm -rf "$old" "$old.lock" "$old.log"
done
echo "$root"
