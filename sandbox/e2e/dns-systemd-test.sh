#!/usr/bin/env bash
# No DNS leak on a real Linux desktop: a real systemd as PID 1 (systemd-nspawn)
# in the sandbox world's client namespace, with a real systemd-resolved, the
# agent started by its real unit. The ISP router counts every DNS packet the
# client sends it (outside the tunnel, as the tunnel carries only WireGuard).
#
#   dns-systemd-test.sh AGENT_PROGRAM CONTROLPLANE_PROGRAM UNIT_FILE
#
# Cases, one boot: resolved's stub resolver (restarted while connected);
# resolved refusing a call; a plain resolver file replaced by a rename before
# the connect and again while connected; NetworkManager managing the uplink,
# without and with resolved, reapplying its settings while connected. Prints a
# table row per case. Skipped (77) where the container's root cannot be built or
# systemd-nspawn cannot run here.
set -uo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "$0")/lib.sh"

unit_file=${3:-}
[ "$(id -u)" -eq 0 ] || e2e_skip "needs root"
command -v systemd-nspawn >/dev/null || e2e_skip "no systemd-nspawn (package systemd-container)"
[ -f "$unit_file" ] || { echo "usage: $(basename "$0") AGENT CONTROLPLANE UNIT_FILE" >&2; exit 2; }
[ -d /sys/fs/cgroup/unified ] && [ -d /sys/fs/cgroup/systemd ] || e2e_skip "no hybrid cgroup hierarchy to give the container"
rc=0
root=$(bash "$e2e_dir/systemd-root.sh") || rc=$?
[ $rc -eq 0 ] || e2e_skip "no root for the container (status $rc)"

e2e_init "$1" "$2"
machine=${HALVEX_SANDBOX_PREFIX}dns
cgroups=(/sys/fs/cgroup/unified/"$machine" /sys/fs/cgroup/systemd/"$machine")
nspawn_pid=
pid1=
stage=$(mktemp -d)
rows=()

container_stop() {
  local g i
  if [ -n "$pid1" ]; then
    nsenter -t "$pid1" -a systemctl poweroff >/dev/null 2>&1
  fi
  if [ -n "$nspawn_pid" ]; then
    for ((i = 0; i < 100; i++)); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.1; done
    # PID 1 of its own namespace: the whole container ends with it.
    if kill -0 "$nspawn_pid" 2>/dev/null; then
      [ -n "$pid1" ] && kill -KILL "$pid1" 2>/dev/null
      sleep 0.5
      kill -KILL "$nspawn_pid" 2>/dev/null
    fi
    wait "$nspawn_pid" 2>/dev/null
  fi
  for g in "${cgroups[@]}"; do
    for ((i = 0; i < 50; i++)); do
      [ -d "$g" ] || break
      find "$g" -depth -type d -exec rmdir {} + 2>/dev/null
      sleep 0.1
    done
  done
  rm -rf "$stage"
}
finish() {
  local st=$?
  [ $failures -ne 0 ] && [ -f "$stage/nspawn.log" ] && { echo "--- container"; tail -n 20 "$stage/nspawn.log"; }
  [ $failures -ne 0 ] && [ -n "$pid1" ] && { echo "--- agent journal"; in_c journalctl -u halvex-vpn --no-pager | tail -n 30; }
  container_stop
  (exit $st)
  e2e_finish
}
trap finish EXIT

# Inside the container, with a clean environment (not the world's settings).
in_c() { nsenter -t "$pid1" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 "$@"; }
not_contains() {
  [[ $1 != *"$2"* ]] && return 0
  echo "     '$2' is in: $1"
  return 1
}

# ---------------------------------------------------------------- the router's count
lan_if=$(ip -n "$HX_NS_ISP" -o -4 addr show | awk -v a="$HX_ISP_LAN_ADDR" '$4 ~ "^"a"/" { print $2; exit }')
must "the ISP router's interface to the client is known" test -n "$lan_if"
ip netns exec "$HX_NS_ISP" nft -f - <<NFT
table inet hxdnscount {
  counter dns { }
  chain pre { type filter hook prerouting priority -400; policy accept;
    iifname "$lan_if" meta l4proto { tcp, udp } th dport 53 counter name dns; }
}
NFT
leaks() { ip netns exec "$HX_NS_ISP" nft list counter inet hxdnscount dns | awk '/packets/ { print $2 }'; }
leaks_reset() { ip netns exec "$HX_NS_ISP" nft reset counter inet hxdnscount dns >/dev/null; }
isp_dns=$(awk '$1 == "nameserver" { print $2; exit }' "$HX_CLIENT_RESOLV")
must "the client's network names the ISP's DNS" test -n "$isp_dns"

# ---------------------------------------------------------------- the container
for g in "${cgroups[@]}"; do mkdir -p "$g"; done
cp "$HALVEX_SUPPORT_DIR/config.json" "$stage/config.json"
cat >"$stage/test.conf" <<CONF
[Service]
Environment=HALVEX_PUBLIC_IP_URL=$HALVEX_PUBLIC_IP_URL
CONF
(
  for g in "${cgroups[@]}"; do echo $BASHPID >"$g/cgroup.procs"; done
  exec env SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 systemd-nspawn -b -D "$root" -M "$machine" \
    --volatile=overlay --register=no --keep-unit --console=pipe --resolv-conf=off \
    --network-namespace-path="/run/netns/$HX_NS_CLIENT" --capability=all --system-call-filter=bpf \
    --bind=/dev/net/tun --bind-ro="$1":/usr/bin/halvex-vpn \
    --bind-ro="$unit_file":/lib/systemd/system/halvex-vpn.service --bind-ro="$stage":/opt/hx-stage
) </dev/null >"$stage/nspawn.log" 2>&1 &
nspawn_pid=$!
booted() {
  local child
  if [ -z "$pid1" ]; then
    # systemd-nspawn's child, or that one's child, is the container's PID 1.
    child=$(pgrep -P "$nspawn_pid" | head -n 1)
    [ -n "$child" ] || return 1
    if [ "$(ps -o comm= -p "$child")" != systemd ]; then child=$(pgrep -P "$child" | head -n 1); fi
    [ -n "$child" ] && [ "$(ps -o comm= -p "$child")" = systemd ] || return 1
    pid1=$child
  fi
  [[ $(in_c systemctl is-system-running 2>/dev/null) =~ ^(running|degraded)$ ]]
}
must "a real systemd boots in the client namespace" poll 30 booted

# The uplink's DNS in resolved, as a DHCP client or network manager sets it.
in_c resolvectl dns "$HX_CLIENT_IF" "$isp_dns"
in_c resolvectl default-route "$HX_CLIENT_IF" yes
in_c ln -sfn ../run/systemd/resolve/stub-resolv.conf /etc/resolv.conf
in_c sh -c 'groupadd -r halvex-vpn && mkdir -p -m 700 /var/lib/halvex-vpn && cp /opt/hx-stage/config.json /var/lib/halvex-vpn/ &&
  mkdir -p /etc/systemd/system/halvex-vpn.service.d && cp /opt/hx-stage/test.conf /etc/systemd/system/halvex-vpn.service.d/ &&
  systemctl daemon-reload && systemctl start halvex-vpn'
agent_ready() { in_c halvex-vpn status >"$stage/status.out" 2>&1; }
must "the agent runs under its unit" poll 15 agent_ready || cat "$stage/status.out"

lookup() { in_c getent hosts "$1" | awk '{ print $1; exit }'; }
# A name no cache holds: one query at least must go somewhere.
fresh() { echo "leak-$RANDOM$RANDOM.example"; }
connect() { in_c halvex-vpn connect >"$stage/connect.out" 2>&1; }
disconnect() { in_c halvex-vpn disconnect >/dev/null 2>&1; }
tunnel_names() { [ "$(lookup "$HX_TEST_NAME")" = "$HX_TEST_NAME_TUNNEL_ADDR" ]; }
row() { rows+=("$(printf '%-44s | %-8s | %-7s | %s' "$@")"); }

# ---------------------------------------------------------------- stub resolver
leaks_reset
lookup "$(fresh)" >/dev/null
check "without the tunnel resolved asks the ISP's DNS (the count sees it)" test "$(leaks)" -gt 0
must "CONNECT succeeds with resolved's stub" connect
in_c resolvectl flush-caches
leaks_reset
check "stub: the test name comes from the tunnel's DNS" tunnel_names
lookup "$(fresh)" >/dev/null
lookup "$(fresh)" >/dev/null
stub_leaks=$(leaks)
check "stub: no DNS packet leaves outside the tunnel" eq "$stub_leaks" 0
check "stub: the resolver file is still resolved's stub" eq "$(in_c readlink /etc/resolv.conf)" ../run/systemd/resolve/stub-resolv.conf
check "stub: doctor's resolver check passes" grep -q '^PASS.*resolver' <(in_c halvex-vpn doctor 2>&1)
# A package upgrade restarts resolved: it must come back with the tunnel's link
# as it was (read back, or put back by the agent's watch).
in_c systemctl restart systemd-resolved
link_back() { [[ $(in_c resolvectl domain "$(tunnel_if)" 2>&1) == *"~."* ]]; }
check "stub: after resolved restarts the tunnel's link has ~. again within 10 s" poll 10 link_back
leaks_reset
check "stub: after resolved restarts the test name still comes from the tunnel's DNS" tunnel_names
lookup "$(fresh)" >/dev/null
stub_leaks=$((stub_leaks + $(leaks)))
check "stub: after resolved restarts no DNS packet leaves outside the tunnel" eq "$(leaks)" 0
through=$(tunnel_names && echo yes || echo no)
disconnect
dns_after=$(in_c resolvectl dns 2>&1)
check "stub: after DISCONNECT resolved holds no tunnel server" not_contains "$dns_after" "$HX_TUNNEL_DNS"
check "stub: after DISCONNECT the stub link is in place" eq "$(in_c readlink /etc/resolv.conf)" ../run/systemd/resolve/stub-resolv.conf
check "stub: after DISCONNECT no backup is left" test ! -e "/proc/$pid1/root/var/lib/halvex-vpn/dns-backup.json"
leaks_reset
lookup "$(fresh)" >/dev/null
check "stub: after DISCONNECT names go to the ISP again" test "$(leaks)" -gt 0
row "stub resolver (resolved, restarted)" "$through" "$stub_leaks" "stub link; no tunnel server in resolved"

# ---------------------------------------------------------------- resolved refuses
# The bus denies root one of the calls: the link's servers are set, the
# routing domain is not. The CONNECT must fail and leave nothing behind.
in_c sh -c 'cat >/etc/dbus-1/system.d/zz-deny-domains.conf' <<'XML'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><policy user="root">
  <deny send_destination="org.freedesktop.resolve1" send_interface="org.freedesktop.resolve1.Manager"
        send_member="SetLinkDomains"/>
</policy></busconfig>
XML
in_c systemctl reload dbus
connect_failed() { ! connect; }
check "refused: CONNECT fails" connect_failed
check "refused: the answer says why" grep -q "systemd-resolved" "$stage/connect.out"
sed 's/^/     /' "$stage/connect.out"
s=$(in_c halvex-vpn status 2>&1)
check "refused: STATUS is not connected" not_contains "$s" "Connected"
check "refused: STATUS says why" grep -q "systemd-resolved" <<<"$s"
check "refused: no tunnel interface is left" eq "$(tunnel_if)" ""
dns_after=$(in_c resolvectl dns 2>&1)
check "refused: resolved holds no tunnel server" not_contains "$dns_after" "$HX_TUNNEL_DNS"
check "refused: no backup is left" test ! -e "/proc/$pid1/root/var/lib/halvex-vpn/dns-backup.json"
refused_through=$(tunnel_names && echo yes || echo no)
row "resolved refuses a call (CONNECT fails)" "$refused_through" "-" "nothing: no tunnel, no link settings"
in_c rm /etc/dbus-1/system.d/zz-deny-domains.conf
in_c systemctl reload dbus

# ---------------------------------------------------------------- plain file, replaced by renames
in_c systemctl stop systemd-resolved
replace() {  # what a DHCP client does: a new file renamed over the old
  in_c sh -c "printf '# lease %s\nnameserver %s\n' '$1' '$isp_dns' >/etc/resolv.conf.new && mv /etc/resolv.conf.new /etc/resolv.conf"
}
replace 1
leaks_reset
must "CONNECT succeeds with a plain file" connect
names_tunnel_dns() { in_c grep -qx "nameserver $HX_TUNNEL_DNS" /etc/resolv.conf && ! in_c grep -q "$isp_dns" /etc/resolv.conf; }
check "file: the resolver file names the tunnel's DNS only" names_tunnel_dns
check "file: the test name comes from the tunnel's DNS" tunnel_names
replace 2
check "file: after a replacement while connected the tunnel's DNS is back within 10 s" poll 10 names_tunnel_dns
leaks_reset
lookup "$(fresh)" >/dev/null
check "file: the test name comes from the tunnel's DNS after the replacement" tunnel_names
file_leaks=$(leaks)
check "file: no DNS packet leaves outside the tunnel after the repair" eq "$file_leaks" 0
through=$(tunnel_names && echo yes || echo no)
disconnect
after=$(in_c cat /etc/resolv.conf)
check "file: DISCONNECT hands back the other program's last file" eq "$after" "$(printf '# lease 2\nnameserver %s' "$isp_dns")"
check "file: after DISCONNECT no backup is left" test ! -e "/proc/$pid1/root/var/lib/halvex-vpn/dns-backup.json"
row "plain file, renamed over before and during" "$through" "$file_leaks" "the other program's last file (lease 2)"

# ---------------------------------------------------------------- NetworkManager
# It manages the uplink with the world's own settings; the tunnel it leaves
# alone. Reapplying a changed profile while connected rewrites the resolver
# file (without resolved) or resolved's settings of the uplink (with it).
client_cidr=$(ip -n "$HX_NS_CLIENT" -o -4 addr show dev "$HX_CLIENT_IF" | awk '{ print $4; exit }')
in_c sh -c "mkdir -p /etc/NetworkManager/conf.d /etc/NetworkManager/system-connections &&
  printf '[main]\nno-auto-default=*\ndns=default\nrc-manager=symlink\n[keyfile]\nunmanaged-devices=except:interface-name:%s\n' '$HX_CLIENT_IF' \
    >/etc/NetworkManager/conf.d/hx.conf &&
  printf '[connection]\nid=uplink\ntype=ethernet\ninterface-name=%s\n[ipv4]\nmethod=manual\naddress1=%s,%s\ndns=%s;\ndns-search=lan;\n[ipv6]\nmethod=ignore\n' \
    '$HX_CLIENT_IF' '$client_cidr' '$HX_ISP_LAN_ADDR' '$isp_dns' >/etc/NetworkManager/system-connections/uplink.nmconnection &&
  chmod 600 /etc/NetworkManager/system-connections/uplink.nmconnection &&
  systemctl mask --runtime systemd-resolved.service >/dev/null 2>&1 &&
  systemctl unmask NetworkManager.service >/dev/null 2>&1 && systemctl start NetworkManager.service"
# It takes a configured link over as "external" at first; the profile is put
# on it by hand.
nm_up() {
  [[ $(in_c nmcli -g GENERAL.CONNECTION device show "$HX_CLIENT_IF" 2>/dev/null) == uplink ]] && return 0
  in_c nmcli connection up uplink >/dev/null 2>&1
  false
}
nm_reapply() {  # a changed search domain, as a new lease or a user's edit brings
  in_c nmcli connection modify uplink ipv4.dns-search "$1" &&
    in_c nmcli device reapply "$HX_CLIENT_IF" >/dev/null
}
nm_file() {
  local f
  f=$(in_c cat /etc/resolv.conf)
  [[ $f == *"Generated by NetworkManager"* && $f == *"search $1"* ]] && return 0
  return 1
}

if must "NetworkManager takes the uplink" poll 20 nm_up; then
  check "nm: without resolved it writes the resolver file" poll 10 nm_file lan
  must "CONNECT succeeds with NetworkManager" connect
  check "nm: the resolver file names the tunnel's DNS only" names_tunnel_dns
  nm_reapply lan2
  check "nm: after a reapply while connected the tunnel's DNS is back within 10 s" poll 10 names_tunnel_dns
  leaks_reset
  check "nm: the test name comes from the tunnel's DNS after the reapply" tunnel_names
  lookup "$(fresh)" >/dev/null
  nm_leaks=$(leaks)
  check "nm: no DNS packet leaves outside the tunnel after the repair" eq "$nm_leaks" 0
  through=$(tunnel_names && echo yes || echo no)
  disconnect
  check "nm: DISCONNECT hands back NetworkManager's last file" nm_file lan2
  check "nm: no tunnel server is left in the file" not_contains "$(in_c cat /etc/resolv.conf)" "$HX_TUNNEL_DNS"
  row "NetworkManager, no resolved, reapplied" "$through" "$nm_leaks" "NetworkManager's last file (lan2)"

  # With resolved: NetworkManager hands the uplink's DNS to it.
  in_c systemctl unmask --runtime systemd-resolved.service >/dev/null 2>&1
  in_c systemctl start systemd-resolved
  in_c ln -sfn ../run/systemd/resolve/stub-resolv.conf /etc/resolv.conf
  in_c sed -i 's/^dns=default/dns=systemd-resolved/; s/^rc-manager=symlink/rc-manager=unmanaged/' /etc/NetworkManager/conf.d/hx.conf
  in_c systemctl restart NetworkManager.service
  nm_in_resolved() { [[ $(in_c resolvectl dns "$HX_CLIENT_IF" 2>&1) == *"$isp_dns"* ]]; }
  check "nm+resolved: NetworkManager gives resolved the uplink's DNS" poll 20 nm_in_resolved
  must "CONNECT succeeds with NetworkManager and resolved" connect
  nm_reapply lan3
  domain_lan3() { [[ $(in_c resolvectl domain "$HX_CLIENT_IF" 2>&1) == *lan3* ]] || { in_c resolvectl domain "$HX_CLIENT_IF"; false; }; }
  check "nm+resolved: the reapply reaches resolved" poll 10 domain_lan3
  in_c resolvectl flush-caches
  leaks_reset
  check "nm+resolved: the test name comes from the tunnel's DNS after the reapply" tunnel_names
  lookup "$(fresh)" >/dev/null
  nmr_leaks=$(leaks)
  check "nm+resolved: no DNS packet leaves outside the tunnel" eq "$nmr_leaks" 0
  through=$(tunnel_names && echo yes || echo no)
  disconnect
  check "nm+resolved: after DISCONNECT resolved holds no tunnel server" not_contains "$(in_c resolvectl dns 2>&1)" "$HX_TUNNEL_DNS"
  check "nm+resolved: after DISCONNECT the stub link is in place" eq "$(in_c readlink /etc/resolv.conf)" ../run/systemd/resolve/stub-resolv.conf
  row "NetworkManager with resolved, reapplied" "$through" "$nmr_leaks" "stub link; no tunnel server in resolved"
fi

echo
printf '%-44s | %-8s | %-7s | %s\n' "case" "tunnel" "leaked" "left after DISCONNECT"
for r in "${rows[@]}"; do echo "$r"; done
