#!/usr/bin/env bash
# End to end: the route guard. With the client's uplink gone while connected,
# the engine's datagrams are dropped instead of looping through the tunnel (few
# bytes sent, little CPU); a second uplink made the default brings the tunnel
# back; DISCONNECT, and a restart after SIGKILL, leave no rule, table or route
# of ours behind.
#
#   selfheal-guard-test.sh AGENT_PROGRAM CONTROLPLANE_PROGRAM
set -uo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "$0")/lib.sh"
e2e_init "$@"
# shellcheck source-path=SCRIPTDIR source=selfheal-lib.sh
. "$(dirname "$0")/selfheal-lib.sh"

snapshot before
snapshot_rules before
must "the agent starts and answers on its socket" agent_start
must "CONNECT succeeds" eq "$(req '{"type":"CONNECT"}' 40)" '{"type":"CONNECT_RESULT","success":true}'
check "marked traffic looks in main without the tunnel's half routes" \
  grep -q "fwmark 0x4858 lookup main suppress_prefixlength 1" <(rules)
check "... then in the guard's table" grep -q "fwmark 0x4858 lookup $guard_table" <(rules)
check "the guard's table copies the physical default route" \
  guard_has "default via $HX_ISP_LAN_ADDR dev $HX_CLIENT_IF metric 1"
check "... above an unreachable floor" grep -q "^unreachable default" <(guard_routes)
check "the guard is recorded" test -s "$guard_record"
check "traffic goes through the tunnel" through_tunnel

# ---------------------------------------------------------------- uplink down
# Traffic for the tunnel keeps coming while the uplink is gone.
cx ping -q -i 0.2 -w 14 "$HX_TEST_NAME_TUNNEL_ADDR" >/dev/null 2>&1 &
ping_pid=$!
tx0=$(tx_bytes)
cpu0=$(agent_ticks)
must "the client's uplink goes down" ip -n "$HX_NS_CLIENT" link set "$HX_CLIENT_IF" down
sleep 10
tx1=$(tx_bytes)
cpu1=$(agent_ticks)
wait "$ping_pid" 2>/dev/null
sent=$((tx1 - tx0))
ticks=$((cpu1 - cpu0))
echo "info uplink down for 10 s: the engine sent $sent bytes; agent CPU $((ticks * 1000 / $(getconf CLK_TCK))) ms"
check "with no uplink the engine sends less than 300 kB in 10 s (no loop)" test "$sent" -lt 300000
check "the guard's table is down to its unreachable floor" eq "$(guard_routes | grep -c '^default')" 0
# Ten seconds of unanswered traffic may already have started a repair.
check "the agent still holds the tunnel" matches "$(field state "$(status)")" '^(CONNECTED|CONNECTING)$'

# ---------------------------------------------------------------- a second uplink
must "a second uplink comes up as the default route" uplink2_up
took=$(time_until_tunnel 60)
echo "info traffic through the tunnel again after $took ms"
check "traffic flows through the tunnel again" test "$took" != never
check "the guard's table follows the new default route" \
  guard_has "default via $uplink2_router dev $uplink2_if metric 1"
check "the gateway's host route moved to the new uplink" \
  poll 10 routes4_have "^$HX_GW_PUBLIC_ADDR via $uplink2_router dev $uplink2_if"

# Back to the world's own uplink, so the routes can be compared with before.
must "the first uplink returns as the only one" uplink1_only
check "the gateway's host route follows it back" \
  poll 10 routes4_have "^$HX_GW_PUBLIC_ADDR via $HX_ISP_LAN_ADDR dev $HX_CLIENT_IF"
check "traffic flows through the tunnel on the first uplink" test "$(time_until_tunnel 40)" != never

# ---------------------------------------------------------------- hostile routes
tun=$(tunnel_if)
gw_route="^$HX_GW_PUBLIC_ADDR via $HX_ISP_LAN_ADDR dev $HX_CLIENT_IF"
cx ping -q -i 0.2 -w 30 "$HX_TEST_NAME_TUNNEL_ADDR" >/dev/null 2>&1 &
ping_pid=$!
n=$(log_lines)
must "a route into the tunnel covers the gateway" ip -n "$HX_NS_CLIENT" route add "${HX_GW_PUBLIC_ADDR%.*}.0/24" dev "$tun"
must "... and the gateway's host route is deleted" ip -n "$HX_NS_CLIENT" route del "$HX_GW_PUBLIC_ADDR/32"
took=$(time_until 10 routes4_have "$gw_route")
echo "info the gateway's host route was back after $took ms"
check "the gateway's host route is put back on the physical link" test "$took" != never
tx0=$(tx_bytes)
sleep 8
sent=$(($(tx_bytes) - tx0))
echo "info with a route into the tunnel covering the gateway: the engine sent $sent bytes in 8 s"
check "... the engine's datagrams do not loop (less than 300 kB in 8 s)" test "$sent" -lt 300000
check "... traffic goes through the tunnel" test "$(time_until_tunnel 20)" != never
check "... the tunnel stayed CONNECTED" eq "$(field state "$(status)")" CONNECTED
must "the covering route goes" ip -n "$HX_NS_CLIENT" route del "${HX_GW_PUBLIC_ADDR%.*}.0/24" dev "$tun"
# In one step, so nothing can put ours back: the gateway's own address routed into the tunnel.
must "the gateway's host route is replaced by one into the tunnel" \
  ip -n "$HX_NS_CLIENT" route replace "$HX_GW_PUBLIC_ADDR/32" dev "$tun"
tx0=$(tx_bytes)
sleep 8
sent=$(($(tx_bytes) - tx0))
echo "info with the gateway's host route into the tunnel: the engine sent $sent bytes in 8 s"
check "... the engine's datagrams do not loop (less than 300 kB in 8 s)" test "$sent" -lt 300000
check "... traffic goes through the tunnel" test "$(time_until_tunnel 20)" != never
must "the gateway's host route goes back to the physical link" \
  ip -n "$HX_NS_CLIENT" route replace "$HX_GW_PUBLIC_ADDR/32" via "$HX_ISP_LAN_ADDR" dev "$HX_CLIENT_IF"
must "a default route via the tunnel replaces the physical one" ip -n "$HX_NS_CLIENT" route replace default dev "$tun"
sleep 2
check "the gateway's host route stays on the physical link" routes4_have "$gw_route"
check "... and the guard's table on the physical route" guard_has "default via $HX_ISP_LAN_ADDR dev $HX_CLIENT_IF metric 1"
check "... the route via the tunnel was not taken as the way out" log_after "default route via $tun is ignored" "$n"
tx0=$(tx_bytes)
sleep 8
sent=$(($(tx_bytes) - tx0))
echo "info with the default route via the tunnel: the engine sent $sent bytes in 8 s"
check "... no loop (less than 300 kB in 8 s)" test "$sent" -lt 300000
check "... traffic goes through the tunnel" test "$(time_until_tunnel 20)" != never
check "... the tunnel stayed CONNECTED" eq "$(field state "$(status)")" CONNECTED
kill "$ping_pid" 2>/dev/null
wait "$ping_pid" 2>/dev/null
must "the physical default route returns" \
  ip -n "$HX_NS_CLIENT" route replace default via "$HX_ISP_LAN_ADDR" dev "$HX_CLIENT_IF"

# ---------------------------------------------------------------- DISCONNECT
check "DISCONNECT succeeds" eq "$(req '{"type":"DISCONNECT"}' 30)" '{"type":"DISCONNECT_RESULT","success":true}'
check "after DISCONNECT: ip rule as before" same_rules before
check "after DISCONNECT: the guard's table is gone" no_guard_table
check "after DISCONNECT: no guard record" test ! -e "$guard_record"
check_restored before "after DISCONNECT"

# ---------------------------------------------------------------- SIGKILL and restart
must "CONNECT succeeds again" eq "$(req '{"type":"CONNECT"}' 40)" '{"type":"CONNECT_RESULT","success":true}'
# The repair at start alone, without a resumed tunnel putting the guard back.
must "resume is switched off" eq "$(req '{"type":"SET_SETTINGS","resume":false}' 10)" \
  '{"type":"SETTINGS","lockdown":false,"resume":false,"lan":false}'
agent_signal KILL
must "SIGKILL ends the agent" agent_wait_exit 10
check "the crash left the guard's rules" grep -q "fwmark 0x4858" <(rules)
must "the agent starts again" agent_start
check "after the restart: ip rule as before" same_rules before
check "after the restart: the guard's table is gone" no_guard_table
check "after the restart: no guard record" test ! -e "$guard_record"
# The guard's record also names the gateway, so its host route goes too.
check_restored before "after the restart"
