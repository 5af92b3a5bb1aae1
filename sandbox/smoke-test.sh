#!/usr/bin/env bash
# Smoke test of the sandbox world: raises it, brings a tunnel up by hand in the
# client, proves that traffic, DNS and the public address go through the
# gateway, exercises the world's knobs, and checks that nothing is left behind.
#
#   smoke-test.sh CONTROLPLANE_PROGRAM
#
# Exits 77 (skipped) when not root or when a needed tool is missing.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
skip() {
  echo "SKIP: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "needs root for network namespaces"
for t in ip nft wg wireguard-go dnsmasq curl dig getent setsid cmp; do
  command -v "$t" >/dev/null 2>&1 || skip "missing tool: $t (scripts/install-deps.sh installs it)"
done
[ -c /dev/net/tun ] || skip "no /dev/net/tun"
[ -n "${1:-}" ] && [ -x "$1" ] || {
  echo "usage: smoke-test.sh CONTROLPLANE_PROGRAM" >&2
  exit 2
}

# A world of its own, so a world raised for the demo is left alone.
export HALVEX_SANDBOX_PREFIX=hxst-
export HALVEX_SANDBOX_DIR=/run/halvex-sandbox-smoke
export HALVEX_SANDBOX_CONTROLPLANE=$1
world() { "$here/world.sh" "$@"; }
manual() { "$here/manual-connect.sh" "$@"; }

. "$here/checks.sh"

finish() {
  if [ $failures -ne 0 ] && [ -d "$HALVEX_SANDBOX_DIR/logs" ]; then
    for f in "$HALVEX_SANDBOX_DIR"/logs/*; do
      echo "--- $f"
      tail -n 20 "$f"
    done
  fi
  manual down >/dev/null 2>&1
  world down >/dev/null 2>&1
}
trap finish EXIT

no_world_left() {
  local left
  left=$(ip netns list | grep -c '^hxst-')
  eq "$left" 0 && [ ! -e /etc/netns/hxst-client ] && [ ! -e /var/run/wireguard/hxst-wg0.sock ] &&
    [ ! -e /var/run/wireguard/hxst-man0.sock ] && [ ! -e "$HALVEX_SANDBOX_DIR" ]
}

# --- a half-done world from an earlier crash is cleared by down
ip netns add hxst-client 2>/dev/null
ip netns add hxst-gw 2>/dev/null
mkdir -p /var/run/wireguard && touch /var/run/wireguard/hxst-wg0.sock
check "down clears a half-done world" world down
check "nothing left after clearing it" no_world_left

# --- an up that fails midway leaves nothing behind
HALVEX_SANDBOX_CONTROLPLANE=/bin/false world up >/dev/null 2>&1
check "up with a broken control plane fails" test $? -ne 0
check "the failed up left nothing behind" no_world_left

# --- the world
world up || {
  echo "FAIL world up"
  exit 1
}
check "up again is a no-op" world up
check "status says up" world status
set -a
# shellcheck disable=SC1090 # written by world.sh up
. "$(world env-path)"
set +a
cx() { ip netns exec "$HX_NS_CLIENT" "$@"; }
echo_addr() { cx curl -s --max-time 5 "$HALVEX_PUBLIC_IP_URL"; }
resolved() { cx getent hosts "$HX_TEST_NAME" | awk '{ print $1 }'; }
v6_off() { cx cat "/proc/sys/net/ipv6/conf/$HX_CLIENT_IF/disable_ipv6"; }

check "config.json names the control plane and code" \
  eq "$(cat "$HALVEX_SUPPORT_DIR/config.json")" \
  "{\"controlPlaneUrl\":\"$HX_CONTROLPLANE_URL\",\"accessCode\":\"$HX_ACCESS_CODE\",\"defaultLocation\":\"BR\"}"
check "without a tunnel the echo service sees the ISP" eq "$(echo_addr)" "$HX_ISP_PUBLIC_ADDR"
check "without a tunnel the ISP's DNS answers" eq "$(resolved)" "$HX_TEST_NAME_DIRECT_ADDR"
check "IPv6 is on in the client" eq "$(v6_off)" 0
check "the client has its IPv6 address from the router" \
  bash -c "ip -n $HX_NS_CLIENT -6 addr show dev $HX_CLIENT_IF | grep -q 'inet6 $HX_CLIENT_ADDR6/64'"
check "the tunnel DNS is unreachable without the tunnel" \
  test -z "$(cx dig +short +time=1 +tries=1 "@$HX_TUNNEL_DNS" "$HX_TEST_NAME" 2>/dev/null | grep -E '^[0-9.]+$')"
check "locations are listed" eq "$(cx curl -s "$HX_CONTROLPLANE_URL/api/v1/locations" | grep -o '"id":"[A-Z]*"' | tr '\n' ' ')" \
  '"id":"BR" "id":"US" "id":"DE" '
# IPv6 routes learnt from router advertisements carry a running lifetime.
routes() {
  cx ip route
  cx ip -6 route | sed -E 's/ expires [0-9]+sec//'
}
# After IPv6 is switched on again its address and default route come back
# with the next router advertisement, a moment later.
routes_return() {
  local i now
  for ((i = 0; i < 100; i++)); do
    now=$(routes)
    [ "$now" = "$routes_before" ] && return 0
    sleep 0.1
  done
  eq "$now" "$routes_before"
}
routes_before=$(routes)
resolv_before=$(mktemp)
cp "$HX_CLIENT_RESOLV" "$resolv_before"

# --- a tunnel brought up by hand
out=$(manual up BR)
check "by-hand tunnel comes up: $out" test "${out#connected in }" != "$out"
check "through the tunnel the echo service sees the gateway" eq "$(echo_addr)" "$HX_GW_PUBLIC_ADDR"
check "through the tunnel the tunnel's DNS answers" eq "$(resolved)" "$HX_TEST_NAME_TUNNEL_ADDR"
check "the gateway's DNS saw the query from the tunnel" \
  grep -q "query\[A\] $HX_TEST_NAME from 10\.64\." "$HX_GW_DNS_LOG"
check "a download by name goes through" \
  eq "$(cx curl -s --max-time 20 -o /dev/null -w '%{size_download}' "${HX_DOWNLOAD_URL}2000000")" 2000000
gw_tx=$(ip netns exec "$HX_NS_GW" wg show "$HX_GW_IF" transfer | awk '{ print $3 }')
check "the gateway sent the download through the tunnel ($gw_tx bytes)" test "${gw_tx:-0}" -gt 2000000
check "IPv6 is off while connected" eq "$(v6_off)" 1
manual down
check "routes are as before" routes_return
check "resolver file is byte-identical" cmp -s "$resolv_before" "$HX_CLIENT_RESOLV"
check "IPv6 is on again" eq "$(v6_off)" 0
check "the echo service sees the ISP again" eq "$(echo_addr)" "$HX_ISP_PUBLIC_ADDR"

# --- the control plane: bad code, stop and start, stable address, failures
key=$(wg pubkey <"$HX_STATE_DIR/manual/client.key")
peer() {
  cx curl -s --max-time 5 -w ' %{http_code}' -X POST -H "Authorization: Bearer ${2:-$HX_ACCESS_CODE}" \
    --data "{\"location\":\"${1:-BR}\",\"publicKey\":\"$key\"}" "$HX_CONTROLPLANE_URL/api/v1/peers"
}
address_of() { sed -n 's/.*"address":"\([^"]*\)".*/\1/p' <<<"$1"; }
first=$(peer)
check "a wrong access code is refused" eq "$(peer BR wrong)" '{"error":"invalid access code"} 403'
check "an unknown location is refused" eq "$(peer XX)" '{"error":"unknown location \"XX\""} 400'
world controlplane-stop
check "a stopped control plane is unreachable" test "$(peer)" = " 000"
world controlplane-start
second=$(peer US)
check "the address stays with the key across a restart" eq "$(address_of "$second")" "$(address_of "$first")"
world controlplane-start --fail-peers 503
check "--fail-peers answers the status" eq "$(peer)" '{"error":"simulated failure"} 503'
world controlplane-start

# --- the ISP drops the gateway's UDP port
world block-udp "$HX_GW_PORT"
check "status lists the blocked port" bash -c "\"$here/world.sh\" status | grep -q 'blocked udp ports: $HX_GW_PORT'"
HX_MANUAL_WAIT_S=3 manual up >/dev/null 2>&1
check "no handshake while UDP $HX_GW_PORT is blocked" test $? -ne 0
check "the failed by-hand attempt left the routes" routes_return
check "the failed by-hand attempt left the resolver" cmp -s "$resolv_before" "$HX_CLIENT_RESOLV"
world unblock-udp "$HX_GW_PORT"
out=$(manual up DE)
check "after unblocking the tunnel comes up" test "${out#connected in }" != "$out"
manual down

# --- down removes everything
world down
check "down leaves no namespace, socket, resolver or state" no_world_left
check "down again is fine" world down
rm -f "$resolv_before"

echo "$failures failure(s)"
[ $failures -eq 0 ]
