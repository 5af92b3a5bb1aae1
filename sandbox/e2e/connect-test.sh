#!/usr/bin/env bash
# End to end: the real agent connects in the sandbox world, the client's traffic,
# DNS and public address go through the gateway, a location change reconnects,
# and a disconnect puts the client's network back exactly as it was.
#
#   connect-test.sh AGENT_PROGRAM CONTROLPLANE_PROGRAM
set -uo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "$0")/lib.sh"
e2e_init "$@"

snapshot before
check "without the tunnel the echo service sees the ISP" eq "$(echo_address)" "$HX_ISP_PUBLIC_ADDR"
check "without the tunnel the ISP's DNS answers" eq "$(resolved)" "$HX_TEST_NAME_DIRECT_ADDR"
# Right after the world comes up the router may still be unresolved on a busy
# machine: a few tries, as after the block.
check "without the tunnel IPv6 reaches the ISP's router" ping_isp6_again

must "the agent starts and answers on its socket" agent_start
s=$(status)
check "a fresh agent is READY in the configured location" \
  eq "$s" '{"type":"STATUS","state":"READY","connected":false,"location":"BR","version":"0.2.0"}'
check "GET_LOCATIONS lists the control plane's locations" eq "$(req '{"type":"GET_LOCATIONS"}' 20)" \
  '{"type":"LOCATIONS","locations":[{"id":"BR","country":"Brazil","name":"São Paulo"},{"id":"US","country":"United States","name":"New York"},{"id":"DE","country":"Germany","name":"Frankfurt"}]}'

# ---------------------------------------------------------------- CONNECT
answer=$(req '{"type":"CONNECT"}' 40)
must "CONNECT succeeds" eq "$answer" '{"type":"CONNECT_RESULT","success":true}'
s=$(status)
check "STATUS is CONNECTED" eq "$(field state "$s")/$(field connected "$s")" "CONNECTED/true"
check "STATUS names the gateway" eq "$(field gatewayId "$s")" gw-br-sao-1
check "STATUS names the city" eq "$(field city "$s")" "São Paulo"
check "STATUS has the handshake time in UTC" matches "$(field handshakeAt "$s")" '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$'
check "STATUS counts received bytes" matches "$(field rxBytes "$s")" '^[1-9][0-9]*$'
check "STATUS counts sent bytes" matches "$(field txBytes "$s")" '^[1-9][0-9]*$'
check "STATUS has no error" eq "$(field error "$s")" ""
# The echo query runs in the background after the answer.
s=$(status_with publicIp 10)
check "publicIp is the gateway's address, not the ISP's" eq "$(field publicIp "$s")" "$HX_GW_PUBLIC_ADDR"
check "the agent logged the connection" eq "$(log_count "connected to gw-br-sao-1 via utun")" 1

tun=$(tunnel_if)
must "a tunnel interface exists" test -n "$tun"
tun_addr=$(ip -n "$HX_NS_CLIENT" -o -4 addr show dev "$tun" | awk '{ print $4 }')
check "the tunnel interface has the control plane's address" matches "$tun_addr" '^10\.64\.[0-9]+\.[0-9]+/32$'
r4=$(ip -n "$HX_NS_CLIENT" -4 route show)
check "0.0.0.0/1 goes into the tunnel" grep -q "^0\.0\.0\.0/1 dev $tun " <<<"$r4"
check "128.0.0.0/1 goes into the tunnel" grep -q "^128\.0\.0\.0/1 dev $tun " <<<"$r4"
check "the gateway stays reachable through the old network" \
  grep -q "^$HX_GW_PUBLIC_ADDR via $HX_ISP_LAN_ADDR dev $HX_CLIENT_IF" <<<"$r4"
check "the default route is untouched" grep -q "^default via $HX_ISP_LAN_ADDR dev $HX_CLIENT_IF" <<<"$r4"
check "the echo service sees the gateway" eq "$(echo_address)" "$HX_GW_PUBLIC_ADDR"

# DNS: the resolver names only the tunnel's server, and that server answers.
check "the resolver names the tunnel's DNS only" \
  eq "$(grep -v '^#' "$HX_CLIENT_RESOLV")" "nameserver $HX_TUNNEL_DNS"
check "the tunnel's DNS answers the test name" eq "$(resolved)" "$HX_TEST_NAME_TUNNEL_ADDR"
# A DHCP renewal rewrites the resolver file in place while connected: the agent
# puts the tunnel's server back (and what was written comes back on disconnect).
cp "$snap/before.resolv" "$HX_CLIENT_RESOLV"
tunnel_dns_only() { [ "$(grep -v '^#' "$HX_CLIENT_RESOLV")" = "nameserver $HX_TUNNEL_DNS" ]; }
check "a rewrite of the resolver file while connected is undone" poll 10 tunnel_dns_only
check "the agent logged the rewrite" test "$(log_count "was rewritten by another program while connected")" -ge 1
gw_dns_saw() { grep -q "query\[A\] $HX_TEST_NAME from ${tun_addr%/*}\$" "$HX_GW_DNS_LOG"; }
check "the gateway's DNS logged the query from the tunnel address" poll 3 gw_dns_saw

# No IPv6 leaves outside the tunnel, yet the client's IPv6 configuration stays;
# the tunnel keeps its leak-protection routes.
check "the agent's IPv6 firewall table is in place" ipv6_table
check "IPv6 to the ISP's router is dropped while connected" isp6_blocked
check "the client keeps its global IPv6 address" \
  test -n "$(ip -n "$HX_NS_CLIENT" -6 addr show dev "$HX_CLIENT_IF" scope global)"
# The route the router advertises may drop out for a moment around the connect
# (the kernel's own doing, not the agent's) and comes back with the next
# advertisement, about every 10 s here: kept means there again within 30 s.
ipv6_default_kept() {
  local i
  for i in $(seq 60); do [ -n "$(isp_router6)" ] && return 0; sleep 0.5; done
  return 1
}
check "the client keeps its IPv6 default route" ipv6_default_kept
r6=$(ip -n "$HX_NS_CLIENT" -6 route show)
check "::/1 goes into the tunnel" grep -q "^::/1 dev $tun " <<<"$r6"
check "8000::/1 goes into the tunnel" grep -q "^8000::/1 dev $tun " <<<"$r6"
check "dns-backup.json exists while connected" test -s "$backup_file"

rx_before=$(field rxBytes "$(status)")
got=$(cx curl -s --max-time 60 -o /dev/null -w '%{size_download} %{remote_ip}' "${HX_DOWNLOAD_URL}10000000")
check "a 10 MB download by name comes through the tunnel from the tunnel-DNS address" \
  eq "$got" "10000000 $HX_TEST_NAME_TUNNEL_ADDR"
rx_after=$(field rxBytes "$(status)")
check "the received counter grew by the download ($rx_before -> $rx_after)" \
  test $((rx_after - rx_before)) -gt 10000000

# ---------------------------------------------------------------- SET_LOCATION
answer=$(req '{"type":"SET_LOCATION","location":"US"}' 40)
check "SET_LOCATION to another location answers after reconnecting" \
  eq "$answer" '{"type":"SET_LOCATION_RESULT","success":true}'
check "the old tunnel went down first" eq "$(log_count 'tunnel down')" 1
check "the agent connected again, in the new location" eq "$(log_count "connected to gw-us-nyc-1 via utun")" 1
s=$(status_with publicIp 10)
check "STATUS is CONNECTED in the new location" \
  eq "$(field state "$s") $(field location "$s") $(field gatewayId "$s")" "CONNECTED US gw-us-nyc-1"
check "STATUS names the new city" eq "$(field city "$s")" "New York"
check "publicIp is the gateway's address after the reconnection" eq "$(field publicIp "$s")" "$HX_GW_PUBLIC_ADDR"
check "the location is persisted, with the wish for the tunnel" eq "$(cat "$HALVEX_SUPPORT_DIR/state.json")" '{"location":"US","tunnelWanted":true}'
check "the tunnel's DNS still answers" eq "$(resolved)" "$HX_TEST_NAME_TUNNEL_ADDR"
answer=$(req '{"type":"SET_LOCATION","location":"US"}' 10)
check "SET_LOCATION to the current location succeeds" eq "$answer" '{"type":"SET_LOCATION_RESULT","success":true}'
check "... without reconnecting" eq "$(log_count 'tunnel down')" 1

# ---------------------------------------------------------------- DISCONNECT
answer=$(req '{"type":"DISCONNECT"}' 30)
check "DISCONNECT succeeds" eq "$answer" '{"type":"DISCONNECT_RESULT","success":true}'
check "STATUS is READY, without tunnel members" \
  eq "$(status)" '{"type":"STATUS","state":"READY","connected":false,"location":"US","version":"0.2.0"}'
check_restored before "after DISCONNECT"
check "the echo service sees the ISP again" eq "$(echo_address)" "$HX_ISP_PUBLIC_ADDR"
check "the ISP's DNS answers again" eq "$(resolved)" "$HX_TEST_NAME_DIRECT_ADDR"
check "IPv6 reaches the ISP's router again" ping_isp6_again

# ---------------------------------------------------------------- stop
agent_signal TERM
check "SIGTERM ends the idle agent" agent_wait_exit 15
check "... with status 0" eq "$agent_rc" 0
check "... after logging 'shutting down'" eq "$(log_count ' shutting down')" 1
check "... and removing its socket" test ! -e "$HALVEX_SOCKET"
