#!/usr/bin/env bash
# End to end: lock-down. With "lockdown" on and the tunnel's UDP blocked while
# the watchdog repairs, nothing the client sends leaves through the ISP except to
# the gateway (and the agent's own requests to the control plane), counted on
# the ISP's router; a SIGKILL and a stop (SIGTERM) keep the block, a restart
# (with "resume" off) keeps it until the user decides, DISCONNECT removes it;
# off, the firewall is never touched.
#
#   selfheal-lockdown-test.sh AGENT_PROGRAM CONTROLPLANE_PROGRAM
set -uo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "$0")/lib.sh"
e2e_init "$@"
# shellcheck source-path=SCRIPTDIR source=selfheal-lib.sh
. "$(dirname "$0")/selfheal-lib.sh"

snapshot before
client_ruleset >"$snap/before.nft"
must "the router counts what the client sends" leak_counters_up
# The block across restarts without a resumed tunnel; resume-test.sh has those.
must "resume is switched off" sed -i 's/}$/,"resume":false}/' "$HALVEX_SUPPORT_DIR/config.json"
must "lock-down is switched on" lockdown_config on
must "the agent starts and answers on its socket" agent_start
must "CONNECT succeeds" eq "$(req '{"type":"CONNECT"}' 40)" '{"type":"CONNECT_RESULT","success":true}'
check "the lock-down table is in place" has_lockdown
check "traffic goes through the tunnel" through_tunnel

# ---------------------------------------------------------------- the tunnel's UDP blocked
other0=$(leak_count other)
gw0=$(leak_count gateway)
cp0=$(leak_count controlplane)
t=$(now_ms)
must "the ISP drops the tunnel's UDP" world block-udp "$HX_GW_PORT"
must "... and the gateway's TCP relay" world block-tcp "$HX_GW_TCP_PORT"
# What a user's programs keep trying: the web, ping, a DNS server by address.
(for _ in $(seq 1 200); do
  cx curl -s --max-time 1 -o /dev/null "$HALVEX_PUBLIC_IP_URL"
  cx ping -c 1 -W 1 "$HX_TEST_NAME_DIRECT_ADDR" >/dev/null
  cx dig +time=1 +tries=1 "@$HX_INET_DNS" "$HX_TEST_NAME" >/dev/null
done) >/dev/null 2>&1 &
traffic_pid=$!
took=$(time_until 120 "$ctl" wait "$HALVEX_SOCKET" --state CONNECTING --timeout 0.1)
echo "info the watchdog began its repair after $took ms"
check "the watchdog repairs" test "$took" != never
sleep 30  # the user's programs keep trying with the tunnel down, past the old give-up point
check "... and keeps at it" eq "$(field state "$(status)")" CONNECTING
check "the block stays during the repair" has_lockdown
check "nothing reaches the internet directly" test -z "$(cx curl -s --max-time 2 "$HALVEX_PUBLIC_IP_URL")"
kill "$traffic_pid" 2>/dev/null
wait "$traffic_pid" 2>/dev/null
other=$(($(leak_count other) - other0))
echo "info through the ISP meanwhile: $(($(leak_count gateway) - gw0)) packets to the gateway, $(($(leak_count controlplane) - cp0)) to the control plane, $other other"
check "no packet left through the ISP except to the gateway and the control plane" eq "$other" 0
check "... not even to the name server" eq "$(leak_count dns)" 0
must "the ISP passes the tunnel's UDP again" world unblock-udp "$HX_GW_PORT"
must "... and the TCP relay" world unblock-tcp "$HX_GW_TCP_PORT"
check "the tunnel heals by itself" test "$(time_until 60 through_tunnel)" != never

# ---------------------------------------------------------------- SIGKILL and restart
must "CONNECT succeeds again" eq "$(req '{"type":"CONNECT"}' 40)" '{"type":"CONNECT_RESULT","success":true}'
agent_signal KILL
must "SIGKILL ends the agent" agent_wait_exit 10
other0=$(leak_count other)
check "the block survives the crash" has_lockdown
check "... and holds" test -z "$(cx curl -s --max-time 2 "$HALVEX_PUBLIC_IP_URL")"
check "... nothing left through the ISP" eq "$(($(leak_count other) - other0))" 0
must "the agent starts again" agent_start
check "after the restart it is READY" eq "$(field state "$(status)")" READY
check "... and the block stays until the user decides" has_lockdown
check "DISCONNECT succeeds" eq "$(req '{"type":"DISCONNECT"}' 30)" '{"type":"DISCONNECT_RESULT","success":true}'
check "DISCONNECT removes the block" no_lockdown
check "... the firewall is as before" same_ruleset before
check "... and the internet is reached directly" eq "$(echo_address)" "$HX_ISP_PUBLIC_ADDR"
check_restored before "after DISCONNECT"

# ---------------------------------------------------------------- a stop
must "CONNECT succeeds" eq "$(req '{"type":"CONNECT"}' 40)" '{"type":"CONNECT_RESULT","success":true}'
check "the block is back" has_lockdown
other0=$(leak_count other)
agent_signal TERM
check "SIGTERM ends the agent" agent_wait_exit 30
check "... with status 0" eq "$agent_rc" 0
check "a stop keeps the block while the tunnel is wanted" has_lockdown
check "... and it holds" test -z "$(cx curl -s --max-time 2 "$HALVEX_PUBLIC_IP_URL")"
check "... nothing left through the ISP" eq "$(($(leak_count other) - other0))" 0
must "the agent starts again" agent_start
check "... it stays until the user decides" has_lockdown
check "DISCONNECT succeeds" eq "$(req '{"type":"DISCONNECT"}' 30)" '{"type":"DISCONNECT_RESULT","success":true}'
agent_signal TERM
check "SIGTERM ends the agent" agent_wait_exit 30
check "after DISCONNECT a stop leaves the firewall as before" same_ruleset before

# ---------------------------------------------------------------- off by default
must "lock-down is switched off" lockdown_config off
must "the agent starts" agent_start
must "CONNECT succeeds" eq "$(req '{"type":"CONNECT"}' 40)" '{"type":"CONNECT_RESULT","success":true}'
check "without lock-down no lock-down table while connected" no_lockdown
check "... and the firewall is untouched but for the IPv6 block" same_ruleset_but_ipv6_block before
check "... which is there" ipv6_table
check "DISCONNECT succeeds" eq "$(req '{"type":"DISCONNECT"}' 30)" '{"type":"DISCONNECT_RESULT","success":true}'
check "... and after" same_ruleset before
check_restored before "after the last DISCONNECT"
