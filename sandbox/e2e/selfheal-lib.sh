# Shared by the self-healing end-to-end tests (sourced after lib.sh): a second
# uplink for the client, the agent's counters and CPU time, and the host state
# the route guard touches.
# shellcheck shell=bash
# shellcheck disable=SC2154 # snap, agent_pid, agent_log: set by lib.sh

guard_table=18520                   # the route guard's table (0x4858)
uplink2_if=eth1
uplink2_isp_if=lan1
uplink2_net=192.168.78
uplink2_router=$uplink2_net.1
uplink2_addr=$uplink2_net.2

# A second link from the client to the ISP's router, made the default route.
uplink2_up() {
  ip -n "$HX_NS_CLIENT" link add "$uplink2_if" type veth peer name "$uplink2_isp_if" netns "$HX_NS_ISP" &&
    ip -n "$HX_NS_ISP" addr add "$uplink2_router/24" dev "$uplink2_isp_if" &&
    ip -n "$HX_NS_ISP" link set "$uplink2_isp_if" up &&
    ip -n "$HX_NS_CLIENT" addr add "$uplink2_addr/24" dev "$uplink2_if" &&
    ip -n "$HX_NS_CLIENT" link set "$uplink2_if" up &&
    ip -n "$HX_NS_CLIENT" route replace default via "$uplink2_router" dev "$uplink2_if"
}
# Back to the first uplink alone, as the world made it.
uplink1_only() {
  ip -n "$HX_NS_CLIENT" link del "$uplink2_if" 2>/dev/null
  ip -n "$HX_NS_CLIENT" link set "$HX_CLIENT_IF" up &&
    ip -n "$HX_NS_CLIENT" route replace default via "$HX_ISP_LAN_ADDR" dev "$HX_CLIENT_IF"
}

rules() { ip -n "$HX_NS_CLIENT" -4 rule; ip -n "$HX_NS_CLIENT" -6 rule; }
guard_routes() {
  { ip -n "$HX_NS_CLIENT" -4 route show table "$guard_table"; ip -n "$HX_NS_CLIENT" -6 route show table "$guard_table"; } \
    2>/dev/null | sed 's/ *$//'
}
# Whether a line of the guard's table / of the client's IPv4 routes matches $1.
# These greps read to the end (no -q): under pipefail, a writer cut off by
# grep's early exit would turn a match into a failure.
guard_has() { guard_routes | grep -x -- "$1" >/dev/null; }
routes4_have() { routes4 | grep -- "$1" >/dev/null; }
snapshot_rules() { rules >"$snap/$1.rules"; }
same_rules() { rules >"$snap/now.rules" && same_file "$snap/$1.rules" "$snap/now.rules"; }
no_guard_table() { [ -z "$(guard_routes)" ]; }
# shellcheck disable=SC2034 # read by the tests
guard_record=$HALVEX_SUPPORT_DIR/route-guard.json

# CPU time (user + system) of the agent in clock ticks.
agent_ticks() { sed -E 's/^.*\) //' "/proc/$agent_pid/stat" | awk '{ print $12 + $13 }'; }
tx_bytes() { field txBytes "$(status)" || echo 0; }
rx_bytes() { field rxBytes "$(status)" || echo 0; }
now_ms() { date +%s%3N; }
through_tunnel() { [ "$(cx curl -s --max-time 2 "$HALVEX_PUBLIC_IP_URL")" = "$HX_GW_PUBLIC_ADDR" ]; }
# Polls through_tunnel for up to $1 seconds; prints the milliseconds it took.
time_until_tunnel() {
  local t0 i
  t0=$(now_ms)
  for ((i = 0; i < $1 * 4; i++)); do
    through_tunnel && { echo $(($(now_ms) - t0)); return 0; }
    sleep 0.25
  done
  echo "never"
  return 1
}

# ---------------------------------------------------------------- the gateway's WireGuard

gateway_stop() {
  local pids
  mapfile -t pids < <(ip netns pids "$HX_NS_GW" | while read -r p; do
    [ "$(cat "/proc/$p/comm" 2>/dev/null)" = wireguard-go ] && echo "$p"
  done)
  [ ${#pids[@]} -gt 0 ] || return 1
  kill -TERM "${pids[@]}"
  poll 5 test ! -S "$HX_GW_SOCKET"
}
# A new wireguard-go with the same key and port: a new listen socket, and no
# peers until the control plane adds them again.
gateway_start() {
  setsid ip netns exec "$HX_NS_GW" wireguard-go -f "$HX_GW_IF" >>"$HX_LOG_DIR/gateway-wg.log" 2>&1 </dev/null &
  poll 5 test -S "$HX_GW_SOCKET" &&
    ip netns exec "$HX_NS_GW" wg set "$HX_GW_IF" private-key "$HX_STATE_DIR/gateway.key" listen-port "$HX_GW_PORT" &&
    ip -n "$HX_NS_GW" addr add "$HX_GW_TUNNEL_ADDR/${HX_TUNNEL_NET#*/}" dev "$HX_GW_IF" &&
    ip -n "$HX_NS_GW" link set "$HX_GW_IF" up
}

# Records every change of the agent's state, with the time in ms, until killed
# or until the test's shell is gone (at most 15 minutes either way).
state_recorder() {
  local last="" s i
  for ((i = 0; i < 9000; i++)); do
    kill -0 $$ 2>/dev/null || break
    s=$(field state "$(status 2>/dev/null)" 2>/dev/null) || s=none
    if [ "$s" != "$last" ]; then
      echo "$(now_ms) $s"
      last=$s
    fi
    sleep 0.1
  done
}
# The state at ms time $1 and every later one, joined by '>'.
states_since() {
  awk -v t="$1" '$1 < t { last = $2; next } !shown && last != "" { print last; shown = 1 } { print $2 }
    END { if (!shown && last != "") print last }' "$snap/states" | paste -sd'>'
}
# The time to compare later states against, in ms, taken once the recorder has
# seen the agent's present state: a recorder lagging behind a change made just
# before would otherwise count that change as one made after.
recorder_mark() {
  local s
  s=$(field state "$(status 2>/dev/null)" 2>/dev/null) || s=none
  poll 10 recorder_shows "$s" >/dev/null 2>&1 || true
  now_ms
}
recorder_shows() { [ "$(tail -n 1 "$snap/states" 2>/dev/null | cut -d' ' -f2)" = "$1" ]; }
# Whether the states since ms time $1 are $2 (waits up to 5 s for the last one to be seen).
states_match() { [ "$(states_since "$1")" = "$2" ]; }
states_are() { poll 5 states_match "$1" "$2" || eq "$(states_since "$1")" "$2"; }
# Whether the agent's log has a line matching $1 after its first $2 lines.
log_after() { tail -n +"$(($2 + 1))" "$agent_log" | grep -- "$1" >/dev/null; }
log_lines() { wc -l <"$agent_log"; }
# Polls for up to $1 s until "$@" holds; prints the milliseconds it took, or "never".
time_until() {
  local t0 i n=$(($1 * 10))
  shift
  t0=$(now_ms)
  for ((i = 0; i < n; i++)); do
    "$@" >/dev/null 2>&1 && { echo $(($(now_ms) - t0)); return 0; }
    sleep 0.1
  done
  echo never
  return 1
}

# ---------------------------------------------------------------- lock-down

lockdown_config() {
  local cfg=$HALVEX_SUPPORT_DIR/config.json
  if [ "$1" = on ]; then sed -i 's/}$/,"lockdown":true}/' "$cfg"; else sed -i 's/,"lockdown":true}$/}/' "$cfg"; fi
}
client_ruleset() { cx nft list ruleset; }
has_lockdown() { cx nft list table inet halvex_lockdown >/dev/null 2>&1; }
no_lockdown() { ! has_lockdown; }
same_ruleset() { client_ruleset >"$snap/now.nft" && same_file "$snap/$1.nft" "$snap/now.nft"; }
# The same, leaving out the IPv6 block every connection adds whatever lock-down says.
same_ruleset_but_ipv6_block() {
  client_ruleset | awk '/^table inet halvex_ipv6 /{skip=1} !skip{print} skip&&/^}/{skip=0}' >"$snap/now.nft" &&
    same_file "$snap/$1.nft" "$snap/now.nft"
}

# Counters on the ISP's router of what the client sends out through it: to the
# gateway's WireGuard port, to the control plane, to the host's name server,
# and everything else.
leak_counters_up() {
  local cp=${HX_CONTROLPLANE_URL#http://}
  local cp_addr=${cp%:*} cp_port=${cp##*:}
  ip netns exec "$HX_NS_ISP" nft -f - <<NFT
table inet hxe_leak {
  counter gateway {}
  counter controlplane {}
  counter dns {}
  counter other {}
  chain forward {
    type filter hook forward priority -10; policy accept;
    iifname != "lan0" return
    ip daddr $HX_GW_PUBLIC_ADDR udp dport $HX_GW_PORT counter name gateway return
    ip daddr $HX_GW_PUBLIC_ADDR tcp dport $HX_GW_TCP_PORT counter name gateway return
    ip daddr $cp_addr tcp dport $cp_port counter name controlplane return
    ip daddr $HX_INET_DNS udp dport 53 counter name dns return
    counter name other
  }
}
NFT
}
leak_count() {
  ip netns exec "$HX_NS_ISP" nft list counter inet hxe_leak "$1" | sed -n 's/.*packets \([0-9]*\).*/\1/p'
}

# The agent's settings over its socket.
settings() { req '{"type":"GET_SETTINGS"}' 5; }
set_settings() { req "{\"type\":\"SET_SETTINGS\",$1}" 15; }
# The command line, as root in the client; sets rc, out and err.
root_cli() {
  cx env -i PATH=/usr/bin:/bin HALVEX_SOCKET="$HALVEX_SOCKET" "$agent_bin" "$@" >"$snap/cli.out" 2>"$snap/cli.err"
  rc=$?
  out=$(cat "$snap/cli.out")
  err=$(cat "$snap/cli.err")
}
