#!/usr/bin/env bash
# The sandbox world: four network namespaces in which the agent connects end to
# end. Nothing in it is linked to the machine's own network namespace.
#
#   world.sh up | down | status
#   world.sh block-udp PORT | unblock-udp PORT     drop the client's UDP to PORT in the ISP
#                                                  ("all": every UDP port)
#   world.sh block-tcp PORT | unblock-tcp PORT     the same for the client's TCP to PORT
#   world.sh env-path                              where the world's facts are written
#   world.sh controlplane-stop
#   world.sh controlplane-start [OPTION...]        restart it; options are added to (and
#                                                  override) the usual ones, e.g. --fail-peers 503
#
# Environment:
#   HALVEX_SANDBOX_PREFIX        namespace name prefix (hx-); lets several worlds coexist
#   HALVEX_SANDBOX_DIR           state directory holding the env file (/run/halvex-sandbox)
#   HALVEX_SANDBOX_CONTROLPLANE  the halvex-sandbox-controlplane program
#                                (default: $BUILD_DIR or build/, under the repository)
#   HALVEX_TCP_RELAY             the halvex-tcp-relay program the gateway runs on TCP
#                                port 443 (default: likewise); without it the control
#                                plane hands out no TCP endpoint
#   HALVEX_SANDBOX_ACCESS_CODE   the access code the control plane accepts (default:
#                                a random one), e.g. the one a package was built with
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/.." && pwd)

prefix=${HALVEX_SANDBOX_PREFIX:-hx-}
if [ -n "${HALVEX_SANDBOX_ACCESS_CODE:-}" ] && ! [[ $HALVEX_SANDBOX_ACCESS_CODE =~ ^[A-Za-z0-9._~+=-]+$ ]]; then
  echo "world: HALVEX_SANDBOX_ACCESS_CODE may hold only letters, digits and ._~+=-" >&2
  exit 2
fi
if ! [[ $prefix =~ ^[a-z][a-z0-9]{0,5}-?$ ]]; then
  echo "world: HALVEX_SANDBOX_PREFIX must be 1 to 6 lower-case letters or digits, optionally ending in '-'" >&2
  exit 2
fi
if [ "$prefix" = hx- ]; then default_dir=/run/halvex-sandbox; else default_dir=/run/halvex-sandbox-${prefix%-}; fi
state=${HALVEX_SANDBOX_DIR:-$default_dir}
controlplane_bin=${HALVEX_SANDBOX_CONTROLPLANE:-$repo/${BUILD_DIR:-build}/sandbox/controlplane/halvex-sandbox-controlplane}
relay_bin=${HALVEX_TCP_RELAY:-$repo/${BUILD_DIR:-build}/wireguard/cmd/halvex-tcp-relay/halvex-tcp-relay}

ns_client=${prefix}client
ns_isp=${prefix}isp
ns_gw=${prefix}gw
ns_inet=${prefix}inet
all_ns=("$ns_client" "$ns_isp" "$ns_gw" "$ns_inet")

# The world's addresses. Public side: documentation ranges; tunnel: 10.64/16.
client_if=eth0
client_mac=02:00:00:00:77:02
client_addr=192.168.77.2
client_addr6=2001:db8:77::ff:fe00:7702  # SLAAC from the ISP's router advertisements (EUI-64 of client_mac)
isp_lan_addr=192.168.77.1
isp_lan_addr6=2001:db8:77::1
isp_public_addr=198.51.100.2
inet_isp_addr=198.51.100.1
gw_public_addr=203.0.113.2
inet_gw_addr=203.0.113.1
gw_port=51820
gw_tcp_port=443
gw_if=${prefix}wg0
gw_sock=/var/run/wireguard/$gw_if.sock
tunnel_net=10.64.0.0/16
gw_tunnel_addr=10.64.0.1
controlplane_addr=192.0.2.10
controlplane_port=8080
echo_addr=192.0.2.20
inet_dns_addr=192.0.2.53
www_tunnel_addr=192.0.2.80  # www.halvex.test as the tunnel's DNS answers it
www_direct_addr=192.0.2.81  # the same name as the client's normal DNS answers it
test_name=www.halvex.test
client_resolv=/etc/netns/$ns_client/resolv.conf
# Interface of the by-hand tunnel of manual-connect.sh; cleaned up here too.
manual_if=${prefix}man0

env_file=$state/env
marker=$state/.halvex-sandbox

log() { echo "world: $*" >&2; }
die() {
  log "$*"
  exit 1
}
nsx() {
  local ns=$1
  shift
  ip netns exec "$ns" "$@"
}
ns_exists() { [ -e "/run/netns/$1" ]; }

# Runs "$@" up to $1 times, 50 ms apart, until it succeeds.
retry() {
  local tries=$1
  shift
  local i
  for ((i = 0; i < tries; i++)); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.05
  done
  return 1
}

start_time_of() { sed -E 's/^.*\) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f20; }

# Starts a long-running program inside a namespace, detached from the caller's
# session, and remembers its pid together with its start time so that a later
# stop never hits a recycled pid.
start_daemon() {
  local name=$1 ns=$2
  shift 2
  mkdir -p "$state/pids" "$state/logs"
  setsid ip netns exec "$ns" "$@" >>"$state/logs/$name.log" 2>&1 </dev/null &
  local pid=$!
  echo "$pid $(start_time_of "$pid")" >"$state/pids/$name"
}

daemon_pid() {
  local f=$state/pids/$1 pid start
  [ -f "$f" ] || return 1
  read -r pid start <"$f" || return 1
  [ -n "$pid" ] && [ "$(start_time_of "$pid")" = "$start" ] || return 1
  echo "$pid"
}

# A process that has exited but is not yet reaped (our daemons are reparented
# once world.sh returns) counts as gone.
running() {
  local st
  st=$(sed -E 's/^.*\) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1) || return 1
  [ -n "$st" ] && [ "$st" != Z ] && [ "$st" != X ]
}

# Sends TERM, waits up to 3 s, then KILL.
end_pids() {
  local pids=("$@") i p alive
  [ ${#pids[@]} -gt 0 ] || return 0
  kill -TERM "${pids[@]}" 2>/dev/null || true
  for ((i = 0; i < 100; i++)); do
    alive=()
    for p in "${pids[@]}"; do running "$p" && alive+=("$p"); done
    [ ${#alive[@]} -eq 0 ] && return 0
    [ "$i" -eq 60 ] && kill -KILL "${alive[@]}" 2>/dev/null
    sleep 0.05
  done
  log "processes still running: ${alive[*]}"
}

stop_daemon() {
  local pid
  if pid=$(daemon_pid "$1"); then end_pids "$pid"; fi
  rm -f "$state/pids/$1"
}

need_tools() {
  local missing=() t
  for t in ip nft wg wireguard-go dnsmasq curl dig getent setsid; do
    command -v "$t" >/dev/null 2>&1 || missing+=("$t")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    log "missing tools: ${missing[*]} (scripts/install-deps.sh installs them)"
    return 1
  fi
  if [ ! -x "$controlplane_bin" ]; then
    log "control plane program not found at $controlplane_bin (build it, or set HALVEX_SANDBOX_CONTROLPLANE)"
    return 1
  fi
}

controlplane_args() {
  echo --listen "$controlplane_addr:$controlplane_port" --locations "$state/locations.json" \
    --access-code-file "$state/access-code" --gateway-socket "$gw_sock" \
    --gateway-endpoint "$gw_public_addr:$gw_port" --gateway-public-key "$(cat "$state/gateway.pub")" \
    --tunnel-net "$tunnel_net" --gateway-address "$gw_tunnel_addr" --dns "$gw_tunnel_addr" --mtu 1420
  if [ -x "$relay_bin" ]; then echo --gateway-tcp-endpoint "$gw_public_addr:$gw_tcp_port"; fi
}

controlplane_ready() {
  nsx "$ns_inet" curl -sf --max-time 1 -o /dev/null "http://$controlplane_addr:$controlplane_port/api/v1/locations"
}

start_controlplane() {
  # shellcheck disable=SC2046 # the usual arguments contain no spaces
  start_daemon controlplane "$ns_inet" "$controlplane_bin" $(controlplane_args) "$@"
  retry 100 controlplane_ready || die "control plane did not come up (see $state/logs/controlplane.log)"
}

# ---------------------------------------------------------------- down

cmd_down() {
  local ns pids name
  if [ -d "$state/pids" ]; then
    for f in "$state"/pids/*; do
      [ -e "$f" ] || continue
      stop_daemon "$(basename "$f")"
    done
  fi
  # Whatever else still runs in the world (the agent under test, a by-hand
  # wireguard-go) belongs to it and would keep a deleted namespace alive.
  for ns in "${all_ns[@]}"; do
    ns_exists "$ns" || continue
    mapfile -t pids < <(ip netns pids "$ns" 2>/dev/null)
    end_pids "${pids[@]}"
  done
  for ns in "${all_ns[@]}"; do
    if ns_exists "$ns"; then ip netns del "$ns" 2>/dev/null || log "could not delete namespace $ns"; fi
    rm -rf "/etc/netns/$ns"
  done
  # wireguard-go removes its socket on a clean exit, not after SIGKILL.
  for name in "$gw_if" "$manual_if"; do
    rm -f "/var/run/wireguard/$name.sock"
  done
  if [ -f "$marker" ]; then
    rm -rf "$state"
  fi
  for ns in "${all_ns[@]}"; do
    if ns_exists "$ns"; then
      log "namespace $ns is still there"
      return 1
    fi
  done
  return 0
}

# ---------------------------------------------------------------- up

write_locations() {
  cat >"$state/locations.json" <<'EOF'
{"locations":[
  {"id":"BR","country":"Brazil","name":"São Paulo","city":"São Paulo","gateway":"gw-br-sao-1"},
  {"id":"US","country":"United States","name":"New York","city":"New York","gateway":"gw-us-nyc-1"},
  {"id":"DE","country":"Germany","name":"Frankfurt","city":"Frankfurt","gateway":"gw-de-fra-1"}
]}
EOF
}

build_links() {
  local ns
  for ns in "${all_ns[@]}"; do
    ip netns add "$ns"
    ip -n "$ns" link set lo up
  done
  # Every veth is created directly inside its namespaces.
  ip -n "$ns_client" link add "$client_if" type veth peer name lan0 netns "$ns_isp"
  ip -n "$ns_isp" link add wan0 type veth peer name isp0 netns "$ns_inet"
  ip -n "$ns_gw" link add wan0 type veth peer name gw0 netns "$ns_inet"

  # client: the user's computer. IPv6 is on and configured the way home
  # networks do it, from the router's advertisements, so that it comes back by
  # itself after being switched off and on again.
  ip -n "$ns_client" link set "$client_if" address "$client_mac"
  if [ -d /proc/sys/net/ipv6 ]; then
    for k in all default lo "$client_if"; do nsx "$ns_client" sysctl -qw "net.ipv6.conf.$k.disable_ipv6=0"; done
    for k in all default "$client_if"; do
      nsx "$ns_client" sysctl -qw "net.ipv6.conf.$k.accept_ra=1" "net.ipv6.conf.$k.accept_dad=0" \
        "net.ipv6.conf.$k.addr_gen_mode=0"
    done
    for k in all default lan0; do nsx "$ns_isp" sysctl -qw "net.ipv6.conf.$k.disable_ipv6=0"; done
  fi
  ip -n "$ns_client" addr add "$client_addr/24" dev "$client_if"
  ip -n "$ns_client" link set "$client_if" up
  ip -n "$ns_client" route add default via "$isp_lan_addr"

  # isp: the home router with NAT (IPv4) and router advertisements (IPv6; the
  # IPv6 side ends at the router).
  nsx "$ns_isp" sysctl -qw net.ipv4.ip_forward=1
  ip -n "$ns_isp" addr add "$isp_lan_addr/24" dev lan0
  ip -n "$ns_isp" addr add "$isp_public_addr/24" dev wan0
  ip -n "$ns_isp" link set lan0 up
  ip -n "$ns_isp" link set wan0 up
  ip -n "$ns_isp" route add default via "$inet_isp_addr"
  if [ -d /proc/sys/net/ipv6 ]; then
    ip -n "$ns_isp" addr add "$isp_lan_addr6/64" dev lan0 nodad
  fi

  # gw: the VPN gateway's public side.
  nsx "$ns_gw" sysctl -qw net.ipv4.ip_forward=1
  ip -n "$ns_gw" addr add "$gw_public_addr/24" dev wan0
  ip -n "$ns_gw" link set wan0 up
  ip -n "$ns_gw" route add default via "$inet_gw_addr"

  # inet: routes between the ISP and the gateway and hosts the services, each
  # on an address of its own.
  nsx "$ns_inet" sysctl -qw net.ipv4.ip_forward=1
  ip -n "$ns_inet" addr add "$inet_isp_addr/24" dev isp0
  ip -n "$ns_inet" addr add "$inet_gw_addr/24" dev gw0
  ip -n "$ns_inet" link set isp0 up
  ip -n "$ns_inet" link set gw0 up
  for a in "$controlplane_addr" "$echo_addr" "$inet_dns_addr" "$www_tunnel_addr" "$www_direct_addr"; do
    ip -n "$ns_inet" addr add "$a/32" dev lo
  done
}

build_filters() {
  nsx "$ns_isp" nft -f - <<EOF
table inet hx_isp {
  set blocked_udp { type inet_service; flags interval; }
  set blocked_tcp { type inet_service; }
  chain forward {
    type filter hook forward priority filter; policy accept;
    iifname "lan0" udp dport @blocked_udp counter drop
    iifname "lan0" tcp dport @blocked_tcp counter drop
  }
}
table ip hx_nat {
  chain postrouting {
    type nat hook postrouting priority srcnat; policy accept;
    oifname "wan0" masquerade
  }
}
EOF
  nsx "$ns_gw" nft -f - <<EOF
table ip hx_nat {
  chain postrouting {
    type nat hook postrouting priority srcnat; policy accept;
    ip saddr $tunnel_net oifname "wan0" masquerade
  }
}
EOF
}

dnsmasq_common=(--keep-in-foreground --conf-file=/dev/null --no-hosts --no-resolv --bind-interfaces
  --user=root --group=root --pid-file= --log-queries --cache-size=0)

start_isp_router_adverts() {
  [ -d /proc/sys/net/ipv6 ] || return 0
  start_daemon isp-ra "$ns_isp" dnsmasq --keep-in-foreground --conf-file=/dev/null --no-hosts --no-resolv \
    --port=0 --user=root --group=root --pid-file= --interface=lan0 --bind-interfaces --enable-ra \
    --dhcp-range=::,constructor:lan0,ra-only,64,infinite --ra-param=lan0,10,9000 \
    --log-facility="$state/logs/isp-ra-events.log"
}

client_has_ipv6() {
  ip -n "$ns_client" -6 addr show dev "$client_if" | grep -q "inet6 $client_addr6/64" &&
    ip -n "$ns_client" -6 route show default | grep -q '^default via fe80:'
}

start_inet_services() {
  start_daemon inet-dns "$ns_inet" dnsmasq "${dnsmasq_common[@]}" --listen-address="$inet_dns_addr" \
    --log-facility="$state/logs/inet-dns-queries.log" --local=/halvex.test/ \
    --host-record="controlplane.halvex.test,$controlplane_addr" --host-record="ip.halvex.test,$echo_addr" \
    --host-record="gateway.halvex.test,$gw_public_addr" --host-record="$test_name,$www_direct_addr"
  start_daemon echo "$ns_inet" "$controlplane_bin" --echo "$echo_addr:80" --echo "$www_tunnel_addr:80" \
    --echo "$www_direct_addr:80" --echo "$controlplane_addr:80"
}

start_gateway() {
  if [ -S "$gw_sock" ]; then die "$gw_sock is in use: another world with prefix '$prefix' runs"; fi
  (umask 077 && wg genkey >"$state/gateway.key")
  wg pubkey <"$state/gateway.key" >"$state/gateway.pub"
  LOG_LEVEL=verbose start_daemon gateway-wg "$ns_gw" wireguard-go -f "$gw_if"
  retry 200 test -S "$gw_sock" || die "wireguard-go did not create $gw_sock (see $state/logs/gateway-wg.log)"
  retry 100 ip -n "$ns_gw" link show "$gw_if" || die "wireguard-go did not create $gw_if"
  nsx "$ns_gw" wg set "$gw_if" private-key "$state/gateway.key" listen-port "$gw_port"
  ip -n "$ns_gw" addr add "$gw_tunnel_addr/${tunnel_net#*/}" dev "$gw_if"
  ip -n "$ns_gw" link set "$gw_if" up
  # WireGuard over TCP for clients whose network blocks UDP.
  if [ -x "$relay_bin" ]; then
    start_daemon gateway-relay "$ns_gw" "$relay_bin" --listen "$gw_public_addr:$gw_tcp_port" --to "127.0.0.1:$gw_port"
  else
    log "no TCP relay at $relay_bin: the gateway serves UDP only"
  fi
  # The tunnel's own DNS: answers the test name its own way and forwards the rest.
  start_daemon gateway-dns "$ns_gw" dnsmasq "${dnsmasq_common[@]}" --listen-address="$gw_tunnel_addr" \
    --log-facility="$state/logs/gateway-dns-queries.log" --server="$inet_dns_addr" \
    --host-record="$test_name,$www_tunnel_addr"
}

write_env() {
  local code pub
  code=$(cat "$state/access-code")
  pub=$(cat "$state/gateway.pub")
  mkdir -p "$state/support"
  chmod 700 "$state/support"
  printf '{"controlPlaneUrl":"http://%s:%s","accessCode":"%s","defaultLocation":"BR"}\n' \
    "$controlplane_addr" "$controlplane_port" "$code" >"$state/support/config.json"
  chmod 600 "$state/support/config.json"
  umask 077
  cat >"$env_file.tmp" <<EOF
# The sandbox world's facts: KEY=VALUE, no quoting, no spaces in values.
HX_PREFIX=$prefix
HX_STATE_DIR=$state
HX_NS_CLIENT=$ns_client
HX_NS_ISP=$ns_isp
HX_NS_GW=$ns_gw
HX_NS_INET=$ns_inet
HX_CLIENT_IF=$client_if
HX_CLIENT_ADDR=$client_addr
HX_CLIENT_ADDR6=$client_addr6
HX_CLIENT_RESOLV=$client_resolv
HX_ISP_LAN_ADDR=$isp_lan_addr
HX_ISP_PUBLIC_ADDR=$isp_public_addr
HX_GW_PUBLIC_ADDR=$gw_public_addr
HX_GW_PORT=$gw_port
HX_GW_TCP_ENDPOINT=$( [ -x "$relay_bin" ] && echo "$gw_public_addr:$gw_tcp_port" )
HX_GW_TCP_PORT=$gw_tcp_port
HX_GW_ENDPOINT=$gw_public_addr:$gw_port
HX_GW_PUBLIC_KEY=$pub
HX_GW_IF=$gw_if
HX_GW_SOCKET=$gw_sock
HX_GW_TUNNEL_ADDR=$gw_tunnel_addr
HX_TUNNEL_NET=$tunnel_net
HX_TUNNEL_DNS=$gw_tunnel_addr
HX_INET_DNS=$inet_dns_addr
HX_CONTROLPLANE_URL=http://$controlplane_addr:$controlplane_port
HX_ACCESS_CODE=$code
HX_ECHO_URL=http://$echo_addr/
HX_SHARED_ECHO_URL=http://$controlplane_addr/
HX_TEST_NAME=$test_name
HX_TEST_NAME_TUNNEL_ADDR=$www_tunnel_addr
HX_TEST_NAME_DIRECT_ADDR=$www_direct_addr
HX_DOWNLOAD_URL=http://$test_name/bytes/
HX_GW_DNS_LOG=$state/logs/gateway-dns-queries.log
HX_INET_DNS_LOG=$state/logs/inet-dns-queries.log
HX_LOG_DIR=$state/logs
HX_MANUAL_IF=$manual_if
HALVEX_SUPPORT_DIR=$state/support
HALVEX_SOCKET=$state/halvex-vpn.sock
HALVEX_PUBLIC_IP_URL=http://$echo_addr/
EOF
  mv "$env_file.tmp" "$env_file"
}

# The world works when the client reaches the internet through the ISP's NAT
# and its resolver answers.
client_sees_isp_address() {
  [ "$(nsx "$ns_client" curl -s --max-time 2 "http://$echo_addr/")" = "$isp_public_addr" ]
}
client_resolves_direct() {
  nsx "$ns_client" getent hosts "$test_name" | grep -q "^$www_direct_addr "
}
gateway_dns_answers() {
  nsx "$ns_gw" dig +short +time=1 +tries=1 "@$gw_tunnel_addr" "$test_name" | grep -qx "$www_tunnel_addr"
}

up_failed() {
  [ "$1" -ne 0 ] || return 0
  local f
  for f in "$state"/logs/*.log; do
    [ -s "$f" ] || continue
    log "--- $(basename "$f") (last lines)"
    tail -n 15 "$f" >&2
  done
  log "up failed; tearing down"
  cmd_down || true
}

cmd_up() {
  [ "$(id -u)" -eq 0 ] || die "must run as root (network namespaces)"
  need_tools || exit 1
  if [ -f "$env_file" ] && cmd_status >/dev/null 2>&1; then
    log "already up ($env_file)"
    return 0
  fi
  cmd_down || die "could not clear an earlier world"
  trap 'up_failed $?' EXIT

  mkdir -p "$state"
  touch "$marker"
  mkdir -p "$state/logs" "$state/pids"
  if [ -n "${HALVEX_SANDBOX_ACCESS_CODE:-}" ]; then
    printf '%s' "$HALVEX_SANDBOX_ACCESS_CODE" >"$state/access-code"
  else
    head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$state/access-code"
  fi
  chmod 600 "$state/access-code"
  write_locations

  mkdir -p "/etc/netns/$ns_client"
  printf 'nameserver %s\n' "$inet_dns_addr" >"$client_resolv"

  build_links
  build_filters
  start_isp_router_adverts
  start_inet_services
  start_gateway
  start_controlplane

  retry 100 client_sees_isp_address || die "the client cannot reach the echo service through the ISP"
  retry 100 client_resolves_direct || die "the client's resolver does not answer $test_name"
  if [ -d /proc/sys/net/ipv6 ]; then
    retry 200 client_has_ipv6 || die "the client got no IPv6 address from the router advertisements"
  fi
  retry 100 gateway_dns_answers || die "the tunnel DNS does not answer $test_name"
  write_env
  trap - EXIT
  log "up: source $env_file"
}

# ---------------------------------------------------------------- status

cmd_status() {
  local ok=0 bad=0 ns d
  for ns in "${all_ns[@]}"; do
    if ns_exists "$ns"; then echo "namespace $ns: present"; ok=$((ok + 1)); else echo "namespace $ns: missing"; bad=$((bad + 1)); fi
  done
  local daemons=(inet-dns echo gateway-wg gateway-dns controlplane)
  [ -x "$relay_bin" ] && daemons+=(gateway-relay)
  [ -d /proc/sys/net/ipv6 ] && daemons+=(isp-ra)
  for d in "${daemons[@]}"; do
    if daemon_pid "$d" >/dev/null; then echo "$d: running"; ok=$((ok + 1)); else echo "$d: not running"; bad=$((bad + 1)); fi
  done
  if [ -f "$env_file" ]; then echo "env: $env_file"; ok=$((ok + 1)); else echo "env: missing"; bad=$((bad + 1)); fi
  if [ $bad -eq 0 ]; then
    if ! controlplane_ready >/dev/null 2>&1; then echo "control plane: not answering"; bad=1; fi
    if ! client_sees_isp_address; then echo "client: cannot reach the echo service"; bad=1; fi
    local blocked
    blocked=$(nsx "$ns_isp" nft list set inet hx_isp blocked_udp 2>/dev/null | sed -n 's/.*elements = { \(.*\) }.*/\1/p')
    echo "blocked udp ports: ${blocked:-none}"
    blocked=$(nsx "$ns_isp" nft list set inet hx_isp blocked_tcp 2>/dev/null | sed -n 's/.*elements = { \(.*\) }.*/\1/p')
    echo "blocked tcp ports: ${blocked:-none}"
  fi
  if [ $bad -eq 0 ]; then
    echo "up"
    return 0
  fi
  if [ $ok -eq 0 ]; then
    echo "down"
    return 3
  fi
  echo "partly up (world.sh down clears it)"
  return 1
}

# ---------------------------------------------------------------- knobs

port_arg() {
  [ "${1:-}" = all ] && return 0
  [[ ${1:-} =~ ^[0-9]{1,5}$ ]] && [ "$1" -ge 1 ] && [ "$1" -le 65535 ] || {
    echo "world: expected a UDP port or 'all', got '${1:-}'" >&2
    exit 2
  }
}

cmd_block_udp() {
  port_arg "${1:-}"
  ns_exists "$ns_isp" || die "the world is not up"
  nsx "$ns_isp" nft add element inet hx_isp blocked_udp "{ $(udp_ports "$1") }"
}

cmd_block_tcp() {
  [[ ${1:-} =~ ^[0-9]{1,5}$ ]] && [ "$1" -ge 1 ] && [ "$1" -le 65535 ] || {
    echo "world: expected a TCP port, got '${1:-}'" >&2
    exit 2
  }
  ns_exists "$ns_isp" || die "the world is not up"
  nsx "$ns_isp" nft "$2" element inet hx_isp blocked_tcp "{ $1 }" 2>/dev/null || [ "$2" = delete ]
}

udp_ports() { if [ "$1" = all ]; then echo 0-65535; else echo "$1"; fi; }

cmd_unblock_udp() {
  port_arg "${1:-}"
  ns_exists "$ns_isp" || die "the world is not up"
  nsx "$ns_isp" nft delete element inet hx_isp blocked_udp "{ $(udp_ports "$1") }" 2>/dev/null || true
}

case "${1:-}" in
  up) cmd_up ;;
  down)
    [ "$(id -u)" -eq 0 ] || die "must run as root"
    cmd_down && log "down"
    ;;
  status) cmd_status ;;
  env-path) echo "$env_file" ;;
  block-udp) cmd_block_udp "${2:-}" ;;
  unblock-udp) cmd_unblock_udp "${2:-}" ;;
  block-tcp) cmd_block_tcp "${2:-}" add ;;
  unblock-tcp) cmd_block_tcp "${2:-}" delete ;;
  controlplane-stop) stop_daemon controlplane ;;
  controlplane-start)
    shift
    [ -f "$env_file" ] || die "the world is not up"
    stop_daemon controlplane
    start_controlplane "$@"
    ;;
  *)
    sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
    ;;
esac
