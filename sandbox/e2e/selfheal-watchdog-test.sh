#!/usr/bin/env bash
# End to end: the watchdog heals a connected tunnel without a user action.
# (a) the client moves to a second uplink; (c) a simulated resume from sleep;
# (b) the gateway's WireGuard restarts with a new socket and without its peers;
# (d) the gateway is gone: the agent keeps repairing with the tunnel's routes
# and DNS in place until the user's DISCONNECT, which restores the host.
# Each step's time is reported; the bounds checked are generous.
#
#   selfheal-watchdog-test.sh AGENT_PROGRAM CONTROLPLANE_PROGRAM
set -uo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "$0")/lib.sh"
e2e_init "$@"
# shellcheck source-path=SCRIPTDIR source=selfheal-lib.sh
. "$(dirname "$0")/selfheal-lib.sh"

sleep_file=$snap/sleep-seconds
agent_env=(HALVEX_TEST_SLEEP_FILE="$sleep_file")
snapshot before
must "the agent starts and answers on its socket" agent_start
must "CONNECT succeeds" eq "$(req '{"type":"CONNECT"}' 40)" '{"type":"CONNECT_RESULT","success":true}'
must "traffic goes through the tunnel" through_tunnel
# Something to carry, as a user's programs would send.
cx ping -q -i 0.5 -w 300 "$HX_TEST_NAME_TUNNEL_ADDR" >/dev/null 2>&1 &
state_recorder >"$snap/states" 2>/dev/null &

# ---------------------------------------------------------------- (a) a second uplink
n=$(log_lines)
t=$(recorder_mark)
must "the client moves to a second uplink" uplink2_up
ip -n "$HX_NS_CLIENT" link set "$HX_CLIENT_IF" down
took=$(time_until 60 through_tunnel)
echo "info (a) traffic through the tunnel $took ms after the move to the second uplink"
check "(a) traffic resumes through the tunnel by itself" test "$took" != never
check "(a) the gateway's host route moved" log_after "gateway route moved" "$n"
check "(a) the tunnel was kept" states_are "$t" CONNECTED
must "back to the first uplink" uplink1_only
check "traffic through the tunnel on the first uplink again" test "$(time_until 60 through_tunnel)" != never

# ---------------------------------------------------------------- (c) resume from sleep
n=$(log_lines)
t=$(now_ms)
echo 120 >"$sleep_file"
took=$(time_until 30 log_after "tunnel repaired" "$n")
echo "info (c) repaired $took ms after the simulated resume"
check "(c) the resume was noticed" log_after "tunnel needs repair (resume from sleep)" "$n"
check "(c) ... and healed with a new handshake" test "$took" != never
check "(c) traffic goes through the tunnel" test "$(time_until 20 through_tunnel)" != never
check "(c) the state is CONNECTED" eq "$(field state "$(status)")" CONNECTED

# ---------------------------------------------------------------- (b) the gateway restarts
n=$(log_lines)
t=$(recorder_mark)
must "the gateway's WireGuard stops" gateway_stop
must "... and starts again with a new socket and no peers" gateway_start
took=$(time_until 90 through_tunnel)
echo "info (b) traffic through the tunnel $took ms after the gateway's restart"
check "(b) healed without a user action" test "$took" != never
check "(b) ... in place, with the control plane's peer again" log_after "peer taken in place" "$n"
check "(b) ... without tearing the tunnel down" bash -c "! tail -n +$((n + 1)) '$agent_log' | grep -q 'tunnel down'"
# The repair may be over before a poll of STATUS sees it: the log says it was one.
check "(b) a repair, not a failure" log_after "tunnel needs repair" "$n"
check "(b) ... never ERROR" bash -c "! grep -q ' ERROR$' '$snap/states'"
check "(b) the state is CONNECTED" eq "$(field state "$(status)")" CONNECTED
# The restarted gateway answers its fresh peer over UDP: no reason for the relay.
check "(b) ... over UDP still" bash -c "! grep -q '\"transport\"' <<<'$(status)'"

# ---------------------------------------------------------------- (d) the gateway gone
n=$(log_lines)
t=$(recorder_mark)
must "the gateway's WireGuard stops" gateway_stop
took=$(time_until 60 "$ctl" wait "$HALVEX_SOCKET" --state CONNECTING --timeout 0.1)
echo "info (d) CONNECTING $took ms after the gateway went away"
s=$(status)
check "(d) STATUS says it is reconnecting" eq "$(field state "$s")" CONNECTING
check "(d) ... since when" matches "$(field reconnectingSince "$s")" '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z$'
check "(d) ... with no error" bash -c "! grep -q '\"error\"' <<<'$s'"
# Longer than the old watchdog's give-up point (about 40 s in all).
sleep 40
check "(d) still repairing, never ERROR" states_are "$t" "CONNECTED>CONNECTING"
check "(d) the tunnel's DNS stays meanwhile" bash -c "! cmp -s '$snap/before.resolv' '$HX_CLIENT_RESOLV'"
check "(d) ... and its interface" test -n "$(tunnel_if)"
check "(d) the control plane was asked again (it cannot reach the gateway either)" \
  log_after "repair: control plane POST /api/v1/peers: 502" "$n"
check "DISCONNECT ends the repair" eq "$(req '{"type":"DISCONNECT"}' 30)" '{"type":"DISCONNECT_RESULT","success":true}'
check "... READY" eq "$(field state "$(status)")" READY
check_restored before "(d) after DISCONNECT"
