#!/usr/bin/env bash
# End to end: a tunnel the user wanted comes back by itself when the agent
# starts again, at the same location, after a crash (SIGKILL) and after a stop
# (SIGTERM, what a service restart and an upgrade do). Under lock-down the
# block stays through the stop and the start: the ISP's router counts no packet
# from the client except to the gateway and the control plane while the agent
# is away. After the user's DISCONNECT a restart connects nothing. The time
# from the agent's start to CONNECTED is reported, not asserted.
#
#   resume-test.sh AGENT_PROGRAM CONTROLPLANE_PROGRAM
set -uo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "$0")/lib.sh"
e2e_init "$@"
# shellcheck source-path=SCRIPTDIR source=selfheal-lib.sh
. "$(dirname "$0")/selfheal-lib.sh"

snapshot before
client_ruleset >"$snap/before.nft"
must "the router counts what the client sends" leak_counters_up
must "the agent starts and answers on its socket" agent_start
must "CONNECT to US succeeds" eq "$(req '{"type":"CONNECT","location":"US"}' 40)" '{"type":"CONNECT_RESULT","success":true}'

# What the user's programs keep trying while the agent is away.
traffic() {
  local i
  for ((i = 0; i < 300; i++)); do
    cx curl -s --max-time 1 -o /dev/null "$HALVEX_PUBLIC_IP_URL"
    cx ping -c 1 -W 1 "$HX_TEST_NAME_DIRECT_ADDR" >/dev/null
    cx dig +time=1 +tries=1 "@$HX_INET_DNS" "$HX_TEST_NAME" >/dev/null
  done
} >/dev/null 2>&1

connected_to_us() {
  local s
  s=$(status)
  [ "$(field state "$s")" = CONNECTED ] && [ "$(field location "$s")" = US ] && [ "$(field gatewayId "$s")" = gw-us-nyc-1 ]
}

# Stops the agent with signal $1 and starts it again; checks that it is
# CONNECTED at US again without a request. $2: "lockdown" to count what leaves
# meanwhile and to check that the block holds while the agent is away.
restart_and_resume() {
  local sig=$1 mode=${2:-} other0 other t0 took tpid peers0 lines0
  other0=$(leak_count other)
  peers0=$(log_count 'connected to ')
  if [ "$mode" = lockdown ]; then
    traffic &
    tpid=$!
  fi
  agent_signal "$sig"
  check "$sig ends the agent" agent_wait_exit 30
  [ "$sig" = TERM ] && check "... with status 0" eq "$agent_rc" 0
  if [ "$mode" = lockdown ]; then
    check "$sig: the block stays while the agent is away" has_lockdown
    check "... nothing reaches the internet directly" test -z "$(cx curl -s --max-time 2 "$HALVEX_PUBLIC_IP_URL")"
  fi
  lines0=$(log_lines)
  t0=$(now_ms)
  must "the agent starts again" agent_start
  took=$(time_until 60 connected_to_us)
  [ "$took" != never ] && took=$(($(now_ms) - t0))
  echo "info $sig${mode:+ under lock-down}: CONNECTED again $took ms after the agent was started"
  echo "info ... the agent's log: $(tail -n +"$((lines0 + 1))" "$agent_log" | grep -E 'started|resuming|connect|tunnel' | sed -E 's/^[0-9/]+ //' | paste -sd'|')"
  check "$sig: CONNECTED again at US (gw-us-nyc-1) without a request" test "$took" != never
  check "... resumed by the agent" log_after 'resuming the connection to "US"' "$lines0"
  check "... one new connection" eq "$(log_count 'connected to ')" "$((peers0 + 1))"
  check "... traffic goes through the tunnel" through_tunnel
  if [ "$mode" = lockdown ]; then
    kill "$tpid" 2>/dev/null
    wait "$tpid" 2>/dev/null
    other=$(($(leak_count other) - other0))
    echo "info $sig under lock-down: $other packets left through the ISP outside the tunnel (gateway and control plane aside) from the stop until CONNECTED"
    check "$sig under lock-down: no packet left outside the tunnel" eq "$other" 0
    check "... the block is in place" has_lockdown
  fi
}

# ---------------------------------------------------------------- without lock-down
restart_and_resume KILL
restart_and_resume TERM

# ---------------------------------------------------------------- under lock-down
must "lock-down is switched on" eq "$(req '{"type":"SET_SETTINGS","lockdown":true}' 10)" '{"type":"SETTINGS","lockdown":true,"resume":true,"lan":false}'
check "the block is in place at once" has_lockdown
restart_and_resume TERM lockdown
restart_and_resume KILL lockdown

# ---------------------------------------------------------------- the user's DISCONNECT
check "DISCONNECT succeeds" eq "$(req '{"type":"DISCONNECT"}' 30)" '{"type":"DISCONNECT_RESULT","success":true}'
check "... and removes the block" no_lockdown
agent_signal TERM
check "SIGTERM ends the agent" agent_wait_exit 30
check "... leaving no block" no_lockdown
must "the agent starts again" agent_start
sleep 2  # time enough for a resume that must not happen
check "a tunnel the user disconnected is not resumed" eq "$(field state "$(status)")" READY
check "... the settings are kept" eq "$(req '{"type":"GET_SETTINGS"}' 5)" '{"type":"SETTINGS","lockdown":true,"resume":true,"lan":false}'
check "... the firewall is as before" same_ruleset before
check_restored before "after the user's DISCONNECT and a restart"
