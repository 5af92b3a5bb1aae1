# Shared by the self-healing end-to-end tests (sourced after lib.sh): a second
# uplink for the client, the agent's counters and CPU time, and the host state
# the route guard touches.
# shellcheck shell=bash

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
guard_has() { guard_routes | grep -qx -- "$1"; }
routes4_have() { routes4 | grep -q -- "$1"; }
snapshot_rules() { rules >"$snap/$1.rules"; }
same_rules() { rules >"$snap/now.rules" && same_file "$snap/$1.rules" "$snap/now.rules"; }
no_guard_table() { [ -z "$(guard_routes)" ]; }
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
