#!/usr/bin/env bash
# End to end: connection attempts that fail in the sandbox world. The ISP drops
# the gateway's UDP port and its relay (no handshake; from here a network that
# blocks both and a gateway that is gone look alike), then the gateway's
# WireGuard goes silent behind a relay that still takes the connection (the
# gateway stopped answering), then the control plane is down. Each
# failure must reach the client with its exact text and leave the client's
# network as it was; afterwards a connection works again.
#
#   failure-test.sh AGENT_PROGRAM CONTROLPLANE_PROGRAM
set -uo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "$0")/lib.sh"
e2e_init "$@"

snapshot before
must "the agent starts and answers on its socket" agent_start
# A JSON string's content: escaped quotes allowed.
text='([^"\\]|\\.)+'
no_handshake="no handshake with the gateway (UDP $HX_GW_PORT blocked on this network?)"

# ---------------------------------------------------------------- UDP blocked
must "the ISP drops UDP $HX_GW_PORT" world block-udp "$HX_GW_PORT"
must "... and TCP $HX_GW_TCP_PORT (the gateway's relay)" world block-tcp "$HX_GW_TCP_PORT"
req '{"type":"CONNECT"}' 60 >"$snap/connect.out" &
connect_pid=$!
# The tunnel is up while the agent waits for a handshake that never comes.
s=$("$ctl" wait "$HALVEX_SOCKET" --state CONNECTING --member gatewayId --timeout 20)
check "while waiting for the handshake STATUS is CONNECTING with the gateway" \
  eq "$(field state "$s") $(field gatewayId "$s") $(field city "$s")" "CONNECTING gw-br-sao-1 São Paulo"
check "... and no handshake time" eq "$(field handshakeAt "$s")" ""
check "... while the tunnel interface exists" test -n "$(tunnel_if)"
wait "$connect_pid"
answer=$(cat "$snap/connect.out")
check "CONNECT fails with the no-handshake text" \
  eq "$answer" "{\"type\":\"CONNECT_RESULT\",\"success\":false,\"error\":\"$no_handshake\"}"
check "STATUS is ERROR with the same text" \
  eq "$(status)" "{\"type\":\"STATUS\",\"error\":\"$no_handshake\",\"state\":\"ERROR\",\"connected\":false,\"location\":\"BR\",\"version\":\"0.2.0\"}"
check "the failure was logged" eq "$(log_count "connect failed: $no_handshake")" 1
check "the tunnel was taken down" eq "$(log_count 'tunnel down')" 1
check_restored before "after the failed handshake"
world unblock-udp "$HX_GW_PORT"
world unblock-tcp "$HX_GW_TCP_PORT"

check "DISCONNECT after a failure succeeds" eq "$(req '{"type":"DISCONNECT"}' 30)" '{"type":"DISCONNECT_RESULT","success":true}'
check "... and leaves READY without the error" \
  eq "$(status)" '{"type":"STATUS","state":"READY","connected":false,"location":"BR","version":"0.2.0"}'

# ---------------------------------------------------------------- the gateway silent behind its relay
if [ -n "${HX_GW_TCP_ENDPOINT:-}" ]; then
  # UDP blocked on the way, and the gateway's WireGuard hears nothing from its
  # relay either: the relay takes the connection, so this is the gateway, not
  # the network.
  must "the ISP drops UDP $HX_GW_PORT again" world block-udp "$HX_GW_PORT"
  must "the gateway's WireGuard hears nothing from its relay" ip netns exec "$HX_NS_GW" nft -f - <<NFT
table inet hft_silent {
  chain input {
    type filter hook input priority filter; policy accept;
    iifname "lo" udp dport $HX_GW_PORT drop
  }
}
NFT
  silent="no handshake with the gateway: the gateway stopped answering (its TCP relay took the connection)"
  answer=$(req '{"type":"CONNECT"}' 60)
  check "CONNECT fails saying the gateway stopped answering, not that the network blocks UDP" \
    eq "$answer" "{\"type\":\"CONNECT_RESULT\",\"success\":false,\"error\":\"$silent\"}"
  check "... and the tunnel was taken down" eq "$(log_count 'tunnel down')" 2
  check_restored before "after the silent gateway"
  ip netns exec "$HX_NS_GW" nft delete table inet hft_silent
  world unblock-udp "$HX_GW_PORT"
  check "DISCONNECT clears it" eq "$(req '{"type":"DISCONNECT"}' 30)" '{"type":"DISCONNECT_RESULT","success":true}'
fi
downs_before_cp=$(log_count 'tunnel down')

# ---------------------------------------------------------------- control plane down
must "the control plane stops" world controlplane-stop
answer=$(req '{"type":"CONNECT","location":"DE"}' 40)
check "CONNECT fails as 'control plane unreachable: ...'" \
  matches "$answer" '^\{"type":"CONNECT_RESULT","success":false,"error":"control plane unreachable: '"$text"'"\}$'
s=$(status)
check "STATUS is ERROR with the same text" eq "$(field state "$s") $(field error "$s")" "ERROR $(field error "$answer")"
check "the attempted location stays chosen" eq "$(field location "$s")" DE
check "no tunnel was made" eq "$(log_count 'tunnel down')" "$downs_before_cp"
check_restored before "after the unreachable control plane"
check "GET_LOCATIONS answers ERROR" \
  matches "$(req '{"type":"GET_LOCATIONS"}' 30)" '^\{"type":"ERROR","error":"control plane unreachable: '"$text"'"\}$'

# ---------------------------------------------------------------- recovery
# This time it hands out the gateway by name, which the client's own DNS knows.
must "the control plane starts again" world controlplane-start --gateway-endpoint "gateway.halvex.test:$HX_GW_PORT"
answer=$(req '{"type":"CONNECT"}' 40)
check "then CONNECT succeeds" eq "$answer" '{"type":"CONNECT_RESULT","success":true}'
check "the gateway's name was resolved by the client's own DNS, outside the tunnel" \
  poll 3 grep -q "query\[A\] gateway\.halvex\.test from $HX_ISP_PUBLIC_ADDR\$" "$HX_INET_DNS_LOG"
s=$(status_with publicIp 10)
check "... in the chosen location, through the gateway" \
  eq "$(field state "$s") $(field gatewayId "$s") $(field publicIp "$s")" "CONNECTED gw-de-fra-1 $HX_GW_PUBLIC_ADDR"
check "DISCONNECT succeeds" eq "$(req '{"type":"DISCONNECT"}' 30)" '{"type":"DISCONNECT_RESULT","success":true}'
check_restored before "after the last DISCONNECT"
