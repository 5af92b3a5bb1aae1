#!/usr/bin/env bash
# End to end: the agent's process ends in the middle of things. Killed while
# connected (with "resume" off), it repairs the client's network at its next
# start and connects nothing by itself; a DISCONNECT or
# a stop (SIGTERM) that arrives while a connection attempt runs lets the attempt
# finish, then takes the tunnel down (and the stop ends the process cleanly).
#
#   restart-test.sh AGENT_PROGRAM CONTROLPLANE_PROGRAM
set -uo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "$0")/lib.sh"
e2e_init "$@"

snapshot before
must "the agent starts and answers on its socket" agent_start
must "CONNECT succeeds" eq "$(req '{"type":"CONNECT"}' 40)" '{"type":"CONNECT_RESULT","success":true}'
# The repair at start alone; resume-test.sh shows the reconnection.
must "resume is switched off" eq "$(req '{"type":"SET_SETTINGS","resume":false}' 10)" \
  '{"type":"SETTINGS","lockdown":false,"resume":false,"lan":false}'

# ---------------------------------------------------------------- SIGKILL while connected
agent_signal KILL
must "SIGKILL ends the agent" agent_wait_exit 10
# What a crash leaves: the overridden settings and their backup. The tunnel
# interface goes with the process, and the kernel drops its routes with it.
check "the crash left the resolver overridden" grep -q "^nameserver $HX_TUNNEL_DNS\$" "$HX_CLIENT_RESOLV"
check "the crash left the backup file" test -s "$backup_file"
check "the tunnel interface went with the process" test -z "$(tunnel_if)"

must "the agent starts again" agent_start
check "after the restart the state is READY" \
  eq "$(status)" '{"type":"STATUS","state":"READY","connected":false,"location":"BR","version":"0.2.0"}'
# The gateway's host route may stay until the next connection replaces it.
check_restored before "after the restart" keep-gateway-route
check "the echo service sees the ISP again" eq "$(echo_address)" "$HX_ISP_PUBLIC_ADDR"
check "the ISP's DNS answers again" eq "$(resolved)" "$HX_TEST_NAME_DIRECT_ADDR"
check "nothing reconnected by itself" eq "$(log_count 'connected to ')" 1

check "CONNECT after the restart succeeds" eq "$(req '{"type":"CONNECT"}' 40)" '{"type":"CONNECT_RESULT","success":true}'
check "DISCONNECT succeeds" eq "$(req '{"type":"DISCONNECT"}' 30)" '{"type":"DISCONNECT_RESULT","success":true}'
check_restored before "after reconnecting and disconnecting (gateway route included)"

# ---------------------------------------------------------------- DISCONNECT during a connect
# Long enough that the DISCONNECT (and below, the SIGTERM) comes while the
# attempt waits, however slowly a busy machine starts the request. The
# DISCONNECT cancels it; the SIGTERM lets it end first (well within its 30 s).
must "the control plane answers peer requests after 10 s" world controlplane-start --delay-peers 10000
req '{"type":"CONNECT"}' 30 >"$snap/connect.out" 2>&1 &
connect_pid=$!
must "the attempt is under way" "$ctl" wait "$HALVEX_SOCKET" --state CONNECTING --timeout 10 >/dev/null
answer=$(req '{"type":"DISCONNECT"}' 30)
wait "$connect_pid"
# The user's latest choice wins: the attempt stops waiting and says why.
check "the running CONNECT is canceled by it" \
  eq "$(cat "$snap/connect.out")" '{"type":"CONNECT_RESULT","success":false,"error":"canceled: a disconnect was requested"}'
check "DISCONNECT sent meanwhile succeeds" eq "$answer" '{"type":"DISCONNECT_RESULT","success":true}'
check "... and ends READY" \
  eq "$(status)" '{"type":"STATUS","state":"READY","connected":false,"location":"BR","version":"0.2.0"}'
check_restored before "after DISCONNECT during a connect"

# ---------------------------------------------------------------- SIGTERM during a connect
req '{"type":"CONNECT"}' 30 >"$snap/connect.out" 2>&1 &
connect_pid=$!
must "the attempt is under way" "$ctl" wait "$HALVEX_SOCKET" --state CONNECTING --timeout 10 >/dev/null
agent_signal TERM
check "the agent exits after SIGTERM" agent_wait_exit 30
check "... with status 0" eq "$agent_rc" 0
wait "$connect_pid"
# The log shows the order: stop requested, the attempt completes, then teardown.
order=$(sed -nE 's/^[0-9/]+ [0-9:]+ (shutting down|connected to .*|tunnel down)$/\1/p' "$agent_log" |
  sed -E 's/ via utun[0-9]+$//' | tail -n 3)
check "'shutting down', then the running attempt finished, then the tunnel went down" \
  eq "$(tr '\n' '|' <<<"$order")" "shutting down|connected to gw-br-sao-1|tunnel down|"
check "the socket file is removed" test ! -e "$HALVEX_SOCKET"
check_restored before "after SIGTERM during a connect"
