#!/usr/bin/env bash
# End to end: a network that blocks UDP. The ISP drops the gateway's UDP port,
# then every UDP port; CONNECT still succeeds, over TCP to the gateway's relay,
# with traffic, DNS and the public address through the tunnel, STATUS saying
# "transport":"tcp"; DISCONNECT puts the client's network back. A session
# whose UDP stops passing is repaired over TCP, and gets UDP back at the next
# connect and at the next repair once UDP passes again. With lock-down on,
# nothing but the relay and the control plane leaves through the ISP. A session
# on TCP whose default route changes to a network where UDP passes goes back
# to UDP by itself, never leaving CONNECTED. Prints the time each connect over
# TCP, the repair to TCP and the return to UDP took.
#
#   tcp-test.sh AGENT_PROGRAM CONTROLPLANE_PROGRAM
set -uo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "$0")/lib.sh"
e2e_init "$@"
# shellcheck source-path=SCRIPTDIR source=selfheal-lib.sh
. "$(dirname "$0")/selfheal-lib.sh"

[ -n "${HX_GW_TCP_ENDPOINT:-}" ] || e2e_skip "the world's gateway runs no TCP relay (halvex-tcp-relay not built)"

# A simulated resume from sleep makes the watchdog repair (its own test hook).
sleep_file=$snap/sleep-seconds
agent_env=(HALVEX_TEST_SLEEP_FILE="$sleep_file")

# Counters on the ISP's router: the gateway's relay, its WireGuard port, the control plane, the rest.
relay_counters_up() {
  local cp=${HX_CONTROLPLANE_URL#http://}
  ip netns exec "$HX_NS_ISP" nft -f - <<NFT
table inet htc_leak {
  counter relay {}
  counter wgport {}
  counter controlplane {}
  counter other {}
  chain forward {
    type filter hook forward priority -10; policy accept;
    iifname != "lan0" return
    ip daddr $HX_GW_PUBLIC_ADDR tcp dport $HX_GW_TCP_PORT counter name relay return
    ip daddr $HX_GW_PUBLIC_ADDR udp dport $HX_GW_PORT counter name wgport return
    ip daddr ${cp%:*} tcp dport ${cp##*:} counter name controlplane return
    counter name other
  }
}
NFT
}
count() { ip netns exec "$HX_NS_ISP" nft list counter inet htc_leak "$1" | sed -n 's/.*packets \([0-9]*\).*/\1/p'; }
# Whether the agent is CONNECTED over $1 ("tcp", or "" for UDP).
over() {
  local s
  s=$(status) || return 1
  [ "$(field state "$s") $(field transport "$s")" = "CONNECTED $1" ]
}

# CONNECT, timed; prints the milliseconds, fails unless it succeeded.
timed_connect() {
  local t0 answer
  t0=$(now_ms)
  answer=$(req '{"type":"CONNECT"}' 40)
  echo $(($(now_ms) - t0))
  [ "$answer" = '{"type":"CONNECT_RESULT","success":true}' ]
}

# Traffic, DNS and the public address through the tunnel ($1: a label).
check_through_tunnel() {
  local s
  s=$(status_with publicIp 10)
  check "$1: CONNECTED over TCP" eq "$(field state "$s") $(field transport "$s")" "CONNECTED tcp"
  check "$1: the public address is the gateway's" eq "$(field publicIp "$s")" "$HX_GW_PUBLIC_ADDR"
  check "$1: the test name resolves through the tunnel's DNS" eq "$(resolved)" "$HX_TEST_NAME_TUNNEL_ADDR"
  check "$1: 2 MB download through the tunnel" \
    eq "$(cx curl -s --max-time 30 "${HX_DOWNLOAD_URL}2000000" | wc -c)" 2000000
  check "$1: the command line says TCP" \
    matches "$(cx env HALVEX_SOCKET="$HALVEX_SOCKET" "$agent_bin" status)" $'\nTransport:  TCP '
}

snapshot before
must "the router counts what the client sends" relay_counters_up
must "the agent starts and answers on its socket" agent_start

# ---------------------------------------------------------------- UDP works: no TCP
took=$(timed_connect)
must "CONNECT over UDP succeeds" test $? -eq 0
echo "info connect over UDP, for comparison: $took ms"
s=$(status_with publicIp 10)
check "over UDP STATUS has no transport member" eq "$(field transport "$s")" ""
check "... and the relay saw nothing" eq "$(count relay)" 0
must "DISCONNECT succeeds" eq "$(req '{"type":"DISCONNECT"}' 30)" '{"type":"DISCONNECT_RESULT","success":true}'

# ---------------------------------------------------------------- the gateway's UDP port blocked
must "the ISP drops UDP $HX_GW_PORT" world block-udp "$HX_GW_PORT"
took=$(timed_connect)
check "CONNECT succeeds with UDP $HX_GW_PORT blocked" test $? -eq 0
echo "info connect over TCP with UDP $HX_GW_PORT blocked: $took ms"
check_through_tunnel "UDP $HX_GW_PORT blocked"
check "the agent logged the fallback" eq "$(log_count 'no answer over UDP: trying the gateway over TCP')" 1
check "DISCONNECT succeeds" eq "$(req '{"type":"DISCONNECT"}' 30)" '{"type":"DISCONNECT_RESULT","success":true}'
check "... and STATUS drops the transport" \
  eq "$(status)" '{"type":"STATUS","state":"READY","connected":false,"location":"BR","version":"0.2.0"}'
check_restored before "after DISCONNECT over TCP"
world unblock-udp "$HX_GW_PORT"

# ---------------------------------------------------------------- all UDP blocked
must "the ISP drops all UDP" world block-udp all
took=$(timed_connect)
check "CONNECT succeeds with all UDP blocked" test $? -eq 0
echo "info connect over TCP with all UDP blocked: $took ms"
check_through_tunnel "all UDP blocked"
check "DISCONNECT succeeds" eq "$(req '{"type":"DISCONNECT"}' 30)" '{"type":"DISCONNECT_RESULT","success":true}'
check_restored before "after DISCONNECT with all UDP blocked"

# ---------------------------------------------------------------- UDP stops passing mid-session
world unblock-udp all
check "UDP passes again: the next CONNECT is over UDP" \
  eq "$(req '{"type":"CONNECT"}' 40) $(over '' && echo udp)" '{"type":"CONNECT_RESULT","success":true} udp'
n=$(log_lines)
cx ping -q -i 0.5 -w 90 "$HX_TEST_NAME_TUNNEL_ADDR" >/dev/null 2>&1 &
pinger=$!
must "the ISP drops all UDP while connected" world block-udp all
took=$(time_until 60 over tcp)
check "the watchdog's repair moves the tunnel to TCP" test "$took" != never
echo "info from all UDP blocked mid-session to CONNECTED over TCP: $took ms"
check "... after the control plane's fresh peer stayed silent over UDP" \
  log_after "repair: no answer over UDP from a peer the gateway was just given" "$n"
check "... and traffic flows through the tunnel again" poll 10 through_tunnel
kill "$pinger" 2>/dev/null
world unblock-udp all
n=$(log_lines)
# The watchdog takes its new baseline a tick after a repair; a jump before it
# would be part of that baseline and never noticed.
sleep 3
echo 120 >"$sleep_file"
took=$(time_until 30 over '')
check "UDP back: the next repair (a resume) returns to UDP" test "$took" != never
echo "info from the resume to CONNECTED over UDP again: $took ms"
check "... trying UDP first" log_after "repair: trying UDP first" "$n"
check "... with traffic through the tunnel" poll 10 through_tunnel
check "DISCONNECT succeeds" eq "$(req '{"type":"DISCONNECT"}' 30)" '{"type":"DISCONNECT_RESULT","success":true}'
check_restored before "after a session repaired over TCP and back"

# ---------------------------------------------------------------- on TCP, then a network where UDP passes
check "CONNECT over UDP" \
  eq "$(req '{"type":"CONNECT"}' 40) $(over '' && echo udp)" '{"type":"CONNECT_RESULT","success":true} udp'
must "the ISP drops all UDP while connected" world block-udp all
cx ping -q -i 0.5 -w 60 "$HX_TEST_NAME_TUNNEL_ADDR" >/dev/null 2>&1 &
pinger=$!
must "the tunnel moves to TCP" test "$(time_until 60 over tcp)" != never
kill "$pinger" 2>/dev/null
state_recorder >"$snap/states" &
recorder=$!
t=$(recorder_mark)
n=$(log_lines)
# The ISP's block holds on the first link only: the second is a network that lets UDP through.
must "a second uplink becomes the default route" uplink2_up
took=$(time_until 30 over '')
check "a change of the default route takes the tunnel back to UDP" test "$took" != never
echo "row on TCP, then a default route where UDP passes | $took | - | $(states_since "$t")"
check "... by a background try, not a repair" log_after "the gateway answers over UDP again" "$n"
check "... STATUS said CONNECTED all along" states_are "$t" CONNECTED
check "... with traffic through the tunnel" poll 10 through_tunnel
kill "$recorder" 2>/dev/null
check "DISCONNECT succeeds" eq "$(req '{"type":"DISCONNECT"}' 30)" '{"type":"DISCONNECT_RESULT","success":true}'
must "back to the first uplink alone" uplink1_only
world unblock-udp all
check_restored before "after a session on TCP taken back to UDP"
must "the ISP drops all UDP" world block-udp all

# ---------------------------------------------------------------- lock-down over TCP
agent_signal TERM
must "the agent stops" agent_wait_exit 30
must "lock-down is switched on" lockdown_config on
must "the agent starts with lock-down" agent_start
took=$(timed_connect)
check "CONNECT under lock-down succeeds over TCP" test $? -eq 0
echo "info connect over TCP under lock-down with all UDP blocked: $took ms"
check "the lock-down table lets the relay through" \
  matches "$(cx nft list table inet halvex_lockdown)" "ip daddr $HX_GW_PUBLIC_ADDR tcp dport $HX_GW_TCP_PORT accept"
check "traffic goes through the tunnel" through_tunnel
other0=$(count other)
# What a user's programs try outside the tunnel: the gateway's address on
# other ports (its host route leads past the tunnel), a DNS server by address.
for _ in 1 2 3; do
  cx curl -s --max-time 1 -o /dev/null "http://$HX_GW_PUBLIC_ADDR:8080/"
  cx curl -s --max-time 1 -o /dev/null "http://$HX_GW_PUBLIC_ADDR:$HX_GW_PORT/"
  cx dig +time=1 +tries=1 "@$HX_INET_DNS" "$HX_TEST_NAME" >/dev/null
done >/dev/null 2>&1
check "... and still does" through_tunnel
check "nothing left through the ISP but the relay and the control plane" eq "$(($(count other) - other0))" 0
echo "info through the ISP: relay $(count relay), control plane $(count controlplane), WireGuard port $(count wgport), other $(count other) packets"
check "DISCONNECT succeeds" eq "$(req '{"type":"DISCONNECT"}' 30)" '{"type":"DISCONNECT_RESULT","success":true}'
check "DISCONNECT removes the block" no_lockdown
check_restored before "after DISCONNECT under lock-down"
world unblock-udp all
agent_signal TERM
must "the agent stops" agent_wait_exit 30
must "lock-down is switched off" lockdown_config off
