#!/usr/bin/env bash
# End to end: outages the agent must outlast for as long as the user wants the
# tunnel, with lock-down off ("off") or on ("on"). Each outage prints one row
# of a table: the time until traffic flows again after the fault ends, how long
# STATUS still said CONNECTED after the fault began, and the packets the client
# sent through the ISP other than to the gateway and the control plane. The
# checks are on states and counts; the times are only reported.
#
#   selfheal-outage-test.sh AGENT_PROGRAM CONTROLPLANE_PROGRAM [off|on]
#
# HEAL_LONG_AWAY=SECONDS adds a by-hand run with the gateway away that long.
set -uo pipefail
mode=${3:-off}
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "$0")/lib.sh"
e2e_init "$1" "$2"
# shellcheck source-path=SCRIPTDIR source=selfheal-lib.sh
. "$(dirname "$0")/selfheal-lib.sh"

snapshot before
client_ruleset >"$snap/before.nft"
must "the router counts what the client sends" leak_counters_up
[ "$mode" = on ] && must "lock-down is switched on" lockdown_config on
must "the agent starts and answers on its socket" agent_start
must "CONNECT succeeds" eq "$(req '{"type":"CONNECT"}' 40)" '{"type":"CONNECT_RESULT","success":true}'
must "traffic goes through the tunnel" through_tunnel
state_recorder >"$snap/states" 2>/dev/null &

# The gateway unreachable both ways (its WireGuard keeps its peers).
gateway_away() {
  ip netns exec "$HX_NS_GW" nft -f - <<NFT
table inet hxe_away {
  chain input { type filter hook input priority -10; policy accept; udp dport $HX_GW_PORT drop; }
  chain output { type filter hook output priority -10; policy accept; udp sport $HX_GW_PORT drop; }
}
NFT
}
gateway_back() { ip netns exec "$HX_NS_GW" nft delete table inet hxe_away; }
one_way_loss() { world block-udp "$HX_GW_PORT"; }
one_way_end() { world unblock-udp "$HX_GW_PORT"; }
gateway_restart() { gateway_stop && gateway_start; }
nothing() { :; }
cp_down_gateway_restart() { world controlplane-stop && gateway_stop && gateway_start; }
cp_back() { world controlplane-start; }

state_is() { [ "$(field state "$(status)")" = "$1" ]; }
state_transport_is() {
  local s
  s=$(status) || return 1
  [ "$(field state "$s") $(field transport "$s")" = "$1" ]
}
# ms from $1 until the agent logged its repair's start, after its first $2 log
# lines (the log has whole seconds); "-" when it never began one.
repair_began_after() {
  local line when
  line=$(tail -n +"$(($2 + 1))" "$agent_log" | grep -m 1 -- "tunnel needs repair") || { echo -; return; }
  when=$(date -d "$(cut -c1-19 <<<"$line")" +%s) || { echo -; return; }
  echo $((when * 1000 - $1))
}

# outage LABEL START_FN END_FN SECONDS busy|idle [EXPECT_REPAIR]
# EXPECT_REPAIR: yes (still repairing when the fault ends), no (maybe never
# repaired), tcp (repaired over the gateway's TCP relay during the fault).
outage() {
  local label=$1 start=$2 end=$3 secs=$4 traffic=$5 expect=${6:-yes} pinger="" other0 dns0 t0 n took shown leaks lookups s
  if [ "$traffic" = busy ]; then
    cx ping -q -i 0.5 -w $((secs + 100)) "$HX_TEST_NAME_TUNNEL_ADDR" >/dev/null 2>&1 &
    pinger=$!
  fi
  sleep 1
  other0=$(leak_count other)
  dns0=$(leak_count dns)
  t0=$(recorder_mark)
  n=$(log_lines)
  must "$label: the fault begins" "$start"
  sleep "$secs"
  if [ "$expect" = yes ]; then
    s=$(status)
    check "$label: STATUS says it is reconnecting" eq "$(field state "$s")" CONNECTING
    check "$label: ... and since when" matches "$(field reconnectingSince "$s")" '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z$'
  elif [ "$expect" = tcp ]; then
    check "$label: repaired over TCP while the fault lasts" poll 20 state_transport_is "CONNECTED tcp"
    check "$label: ... with traffic through the tunnel" poll 10 through_tunnel
    check "$label: ... after a repair" log_after "repair: no answer over UDP from a peer the gateway was just given" "$n"
  fi
  must "$label: the fault ends" "$end"
  took=$(time_until 150 through_tunnel)
  shown=$(repair_began_after "$t0" "$n")
  leaks=$(($(leak_count other) - other0))
  lookups=$(($(leak_count dns) - dns0))
  [ -n "$pinger" ] && kill "$pinger" 2>/dev/null
  echo "table lockdown=$mode | $label | traffic again after ${took} ms | CONNECTED for ${shown} ms after the fault began (log, whole seconds) | $leaks packets outside the tunnel | $lookups to the host's name server"
  check "$label: traffic flows again by itself" test "$took" != never
  check "$label: nothing left beside the tunnel" eq "$leaks" 0
  # Only the agent's own lookups of a gateway given by name may go there.
  [[ $label == *"by name"* ]] || check "$label: no lookup beside the tunnel" eq "$lookups" 0
  check "$label: never ERROR" bash -c "! grep -q ' ERROR$' '$snap/states'"
  check "$label: CONNECTED again" poll 10 state_is CONNECTED
}

outage "gateway restart (its peers lost)" gateway_restart nothing 0 busy no
outage "gateway away 10 s" gateway_away gateway_back 10 busy no
outage "idle tunnel, gateway away 40 s" gateway_away gateway_back 40 idle
outage "control plane down while the restarted gateway needs it, 25 s" cp_down_gateway_restart cp_back 25 busy
if [ "$mode" = off ]; then
  outage "gateway away 60 s" gateway_away gateway_back 60 busy
fi
if [ -n "${HEAL_LONG_AWAY:-}" ]; then
  outage "gateway away $HEAL_LONG_AWAY s" gateway_away gateway_back "$HEAL_LONG_AWAY" busy
fi
# Last: the tunnel stays on TCP until the next connect or repair.
if [ -n "${HX_GW_TCP_ENDPOINT:-}" ]; then
  outage "one-way loss (client to the gateway's UDP) 25 s" one_way_loss one_way_end 25 busy tcp
else
  outage "one-way loss (client to gateway) 25 s" one_way_loss one_way_end 25 busy
fi

# ---------------------------------------------------------------- a gateway given by name
if [ "$mode" = on ]; then
  must "the control plane hands out the gateway by name" \
    world controlplane-start --gateway-endpoint "gateway.halvex.test:$HX_GW_PORT"
  other0=$(leak_count other)
  dns0=$(leak_count dns)
  check "CONNECT to a gateway given by name succeeds under lock-down" \
    eq "$(req '{"type":"CONNECT"}' 40)" '{"type":"CONNECT_RESULT","success":true}'
  check "traffic goes through the tunnel" through_tunnel
  echo "info the agent's own lookups: $(($(leak_count dns) - dns0)) packets to the host's name server"
  check "the agent looked the gateway up at the host's name server" test "$(($(leak_count dns) - dns0))" -ge 1
  check "nothing else left beside the tunnel" eq "$(($(leak_count other) - other0))" 0
  outage "gateway by name away 15 s" gateway_away gateway_back 15 busy
fi

# ---------------------------------------------------------------- DISCONNECT during a repair
must "the gateway goes away" gateway_away
cx ping -q -i 0.5 -w 40 "$HX_TEST_NAME_TUNNEL_ADDR" >/dev/null 2>&1 &
pinger=$!
check "a repair begins" poll 40 state_is CONNECTING
t=$(now_ms)
check "DISCONNECT during the repair succeeds" eq "$(req '{"type":"DISCONNECT"}' 30)" '{"type":"DISCONNECT_RESULT","success":true}'
echo "info DISCONNECT answered $(($(now_ms) - t)) ms into the repair"
kill "$pinger" 2>/dev/null
check "... READY" eq "$(field state "$(status)")" READY
n=$(log_lines)
sleep 4
check "... and nothing more is tried" bash -c "! tail -n +$((n + 1)) '$agent_log' | grep -Eq 'repair: |tunnel repaired|needs repair'"
must "the gateway is back" gateway_back
[ "$mode" = on ] && check "DISCONNECT removed the block" no_lockdown
check_restored before "after DISCONNECT"
