#!/usr/bin/env bash
# End to end: only the agent's own sockets go around the tunnel. The control
# plane shares its address with another service (a load balancer or CDN
# address): while a repair asks the control plane again, and for the rest of
# the session, that service is reached through the tunnel or not at all, with
# lock-down off and on; no route for the address ever appears. With the tunnel
# gone and lock-down holding (the agent killed), an ordinary user's connection
# to the control plane is refused, and a namespace routed through the client
# (a container or virtual machine) sends nothing past the tunnel. Every packet
# is counted on the ISP's router. A repair whose new peer needs another
# interface builds the tunnel anew with nothing let out meanwhile, lock-down
# off. One world, the cases in sequence; one table
# row per case ("row scenario | heal ms | packets outside | states shown").
#
#   around-tunnel-test.sh AGENT_PROGRAM CONTROLPLANE_PROGRAM
set -uo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "$0")/lib.sh"
command -v setpriv >/dev/null 2>&1 || e2e_skip "missing tool: setpriv"
e2e_init "$@"
# shellcheck source-path=SCRIPTDIR source=selfheal-lib.sh
. "$(dirname "$0")/selfheal-lib.sh"

cp_hostport=${HX_CONTROLPLANE_URL#http://}
cp_addr=${cp_hostport%:*}
vm_ns=${HALVEX_SANDBOX_PREFIX}vm
vm_net=10.99.0
vm_finish() {
  local rc=$?
  ip netns del "$vm_ns" 2>/dev/null
  (exit $rc)
  e2e_finish
}
trap vm_finish EXIT

shared() { cx curl -s --max-time "${1:-3}" "$HX_SHARED_ECHO_URL"; }
shared_through_tunnel() { [ "$(shared 2)" = "$HX_GW_PUBLIC_ADDR" ]; }
# A route of any table naming the control plane's address.
no_route_to_cp() {
  ! routes4 | grep -E "(^|[^0-9.])${cp_addr//./\\.}($|[^0-9])" >/dev/null
}
repaired_from_cp() { log_after "repair: the control plane's peer taken in place" "$1"; }

snapshot before
must "the router counts what the client sends" leak_counters_up
must "resume is switched off" sed -i 's/}$/,"resume":false}/' "$HALVEX_SUPPORT_DIR/config.json"
must "the agent starts and answers on its socket" agent_start

# ---------------------------------------------------------------- a repair that asks the control plane
# $1: off or on (lock-down). The tunnel's UDP and relay are blocked until the
# repair has taken the control plane's answer: that request can only have gone
# around the tunnel on the agent's own socket, as no route leads there.
repair_case() {
  local mode=$1 other0 lines t took heal states
  must "CONNECT succeeds (lock-down $mode)" eq "$(req '{"type":"CONNECT"}' 40)" '{"type":"CONNECT_RESULT","success":true}'
  check "the service on the control plane's address goes through the tunnel" shared_through_tunnel
  lines=$(log_lines)
  other0=$(leak_count other)
  state_recorder >"$snap/states" &
  local recorder=$!
  t=$(recorder_mark)
  must "the ISP drops the tunnel's UDP" world block-udp "$HX_GW_PORT"
  must "... and the gateway's TCP relay" world block-tcp "$HX_GW_TCP_PORT"
  # What a user's program keeps trying meanwhile: the service beside the control plane.
  (for _ in $(seq 1 150); do shared 1 >/dev/null; sleep 0.2; done) >/dev/null 2>&1 &
  local traffic=$!
  took=$(time_until 60 "$ctl" wait "$HALVEX_SOCKET" --state CONNECTING --timeout 0.1)
  check "the watchdog repairs (lock-down $mode)" test "$took" != never
  check "the repair reaches the control plane around the tunnel" test "$(time_until 40 repaired_from_cp "$lines")" != never
  check "... with no route to its address" no_route_to_cp
  check "... while the service beside it is not reached at all" test -z "$(shared 2)"
  must "the ISP passes the tunnel's UDP again" world unblock-udp "$HX_GW_PORT"
  must "... and the TCP relay" world unblock-tcp "$HX_GW_TCP_PORT"
  heal=$(time_until 60 through_tunnel)
  check "the tunnel heals" test "$heal" != never
  check "the service beside the control plane goes through the tunnel again" test "$(time_until 10 shared_through_tunnel)" != never
  check "... still with no route to the control plane's address" no_route_to_cp
  kill "$traffic" 2>/dev/null
  wait "$traffic" 2>/dev/null
  local outside=$(($(leak_count other) - other0))
  check "nothing but the agent's own requests left outside the tunnel (lock-down $mode)" eq "$outside" 0
  check "STATUS showed only the repair" states_are "$t" "CONNECTED>CONNECTING>CONNECTED"
  states=$(states_since "$t")
  kill "$recorder" 2>/dev/null
  wait "$recorder" 2>/dev/null
  echo "row repair asking the control plane, lock-down $mode | $heal | $outside | $states"
}

repair_case off

# ---------------------------------------------------------------- a repair that builds the tunnel anew
# The control plane's next answer needs another interface (another MTU): the
# tunnel goes down and up again, lock-down off, while the user's programs keep
# trying the web, a name server by address and the service beside the control plane.
must "the control plane hands out another MTU" world controlplane-start --mtu 1380
lines=$(log_lines)
other0=$(leak_count other)
dns0=$(leak_count dns)
state_recorder >"$snap/states" &
recorder=$!
t=$(recorder_mark)
(for _ in $(seq 1 150); do
  cx curl -s --max-time 1 -o /dev/null "$HALVEX_PUBLIC_IP_URL"
  cx dig +time=1 +tries=1 "@$HX_INET_DNS" "$HX_TEST_NAME"
  shared 1
done) >/dev/null 2>&1 &
traffic=$!
must "the ISP drops the tunnel's UDP" world block-udp "$HX_GW_PORT"
must "... and the gateway's TCP relay" world block-tcp "$HX_GW_TCP_PORT"
rebuilding() { log_after "building the tunnel anew" "$lines"; }
check "the repair builds the tunnel anew" test "$(time_until 60 rebuilding)" != never
world unblock-udp "$HX_GW_PORT"
world unblock-tcp "$HX_GW_TCP_PORT"
heal=$(time_until 60 through_tunnel)
check "the new tunnel carries the traffic" test "$heal" != never
check "... with the new MTU" eq "$(ip -n "$HX_NS_CLIENT" -o link show "$(tunnel_if)" | sed -n 's/.* mtu \([0-9]*\) .*/\1/p')" 1380
kill "$traffic" 2>/dev/null
wait "$traffic" 2>/dev/null
outside=$(($(leak_count other) - other0 + $(leak_count dns) - dns0))
check "nothing left outside the tunnel while it was built anew, lock-down off" eq "$outside" 0
check "... and the hold is gone" no_lockdown
check "STATUS showed only the repair" states_are "$t" "CONNECTED>CONNECTING>CONNECTED"
states=$(states_since "$t")
kill "$recorder" 2>/dev/null
wait "$recorder" 2>/dev/null
echo "row rebuild (another MTU), lock-down off | $heal | $outside | $states"
must "lock-down is switched on" eq "$(req '{"type":"SET_SETTINGS","lockdown":true}' 10)" \
  '{"type":"SETTINGS","lockdown":true,"resume":false,"lan":false}'
check "the block is in place" has_lockdown
check "the service beside the control plane still goes through the tunnel" shared_through_tunnel
repair_case on

# ---------------------------------------------------------------- a namespace routed through the client
vm_up() {
  ip netns add "$vm_ns" &&
    ip -n "$HX_NS_CLIENT" link add vmh0 type veth peer name vm0 netns "$vm_ns" &&
    ip -n "$HX_NS_CLIENT" addr add "$vm_net.1/24" dev vmh0 && ip -n "$HX_NS_CLIENT" link set vmh0 up &&
    ip -n "$vm_ns" addr add "$vm_net.2/24" dev vm0 && ip -n "$vm_ns" link set vm0 up &&
    ip -n "$vm_ns" link set lo up && ip -n "$vm_ns" route add default via "$vm_net.1" &&
    cx sysctl -qw net.ipv4.ip_forward=1 &&
    # Its traffic takes the tunnel's address into the tunnel, and keeps its own anywhere else.
    cx nft -f - <<NFT &&
table ip hxe_vm {
  chain post {
    type nat hook postrouting priority srcnat;
    ip saddr $vm_net.0/24 oifname "utun*" masquerade
  }
}
NFT
    ip netns exec "$HX_NS_ISP" nft -f - <<NFT
table inet hxe_vm {
  counter vm {}
  chain forward {
    type filter hook forward priority -20; policy accept;
    iifname "lan0" ip saddr $vm_net.0/24 counter name vm
  }
}
NFT
}
vm_sent() { ip netns exec "$HX_NS_ISP" nft list counter inet hxe_vm vm | sed -n 's/.*packets \([0-9]*\).*/\1/p'; }
# What a container keeps trying: the web, ping, a name server by address.
vm_traffic() {
  local i
  for ((i = 0; i < $1; i++)); do
    ip netns exec "$vm_ns" curl -s --max-time 1 -o /dev/null "$HX_ECHO_URL"
    ip netns exec "$vm_ns" ping -c 1 -W 1 "$HX_TEST_NAME_DIRECT_ADDR"
    ip netns exec "$vm_ns" dig +time=1 +tries=1 "@$HX_INET_DNS" "$HX_TEST_NAME"
  done >/dev/null 2>&1
}
vm_through_tunnel() { [ "$(ip netns exec "$vm_ns" curl -s --max-time 2 "$HX_ECHO_URL")" = "$HX_GW_PUBLIC_ADDR" ]; }

must "a namespace is routed through the client" vm_up
check "under lock-down its traffic goes through the tunnel" vm_through_tunnel

# ---------------------------------------------------------------- the tunnel gone, the block holding
agent_signal KILL
must "SIGKILL ends the agent" agent_wait_exit 10
must "... the tunnel went with it" test -z "$(tunnel_if)"
check "the block stays" has_lockdown
cp0=$(leak_count controlplane)
other0=$(leak_count other)
vm0=$(vm_sent)
check "an ordinary user's connection to the control plane is refused" \
  test -z "$(cx setpriv --reuid=65534 --regid=65534 --clear-groups curl -s --max-time 3 -o /dev/null -w '%{http_code}' "$HX_CONTROLPLANE_URL/" | grep -v '^000$')"
check "... and never reached the ISP" eq "$(($(leak_count controlplane) - cp0))" 0
check "the service on the control plane's address is refused too, to root as well" test -z "$(shared 3)"
vm_traffic 10
vm_outside=$(($(vm_sent) - vm0))
check "nothing the routed namespace sent left outside the tunnel" eq "$vm_outside" 0
check "... nor anything else" eq "$(($(leak_count other) - other0))" 0
echo "row tunnel gone under lock-down: a routed namespace and an ordinary user | - | $vm_outside | (agent killed)"

# ---------------------------------------------------------------- back, and off
must "the agent starts again" agent_start
check "DISCONNECT succeeds" eq "$(req '{"type":"DISCONNECT"}' 30)" '{"type":"DISCONNECT_RESULT","success":true}'
check "DISCONNECT removes the block" no_lockdown
vm0=$(vm_sent)
vm_traffic 2
# Proof that the count sees what leaves: without a block the namespace's traffic passes the ISP.
check "without lock-down the routed namespace's traffic is counted on the ISP" test "$(($(vm_sent) - vm0))" -gt 0
cx nft delete table ip hxe_vm
ip -n "$HX_NS_CLIENT" link del vmh0
cx sysctl -qw net.ipv4.ip_forward=0
check_restored before "after DISCONNECT"
