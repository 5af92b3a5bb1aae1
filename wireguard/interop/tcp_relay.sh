#!/usr/bin/env bash
# Our engine over TCP, through halvex-tcp-relay, to a UDP-only peer:
#   tcp_relay.sh --ours HALVEX-WG --peer IMPL --relay HALVEX-TCP-RELAY
# Side a (ours) may send no UDP at all (an nftables drop in its namespace);
# its peer's endpoint is the relay's TCP port on side b, where the relay
# passes datagrams on to side b's WireGuard port. Checks the handshake, pings
# and a checked TCP stream through the tunnel, that b sees a at the relay's
# address, and that the engine connects again after the relay restarts.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/checks.sh"

usage() { echo "usage: $0 --ours HALVEX-WG --peer IMPL --relay HALVEX-TCP-RELAY" >&2; exit 2; }

ours="" peer="" relay=""
while [ $# -gt 0 ]; do
  case $1 in
    --ours) ours=${2:-}; shift 2 ;;
    --peer) peer=${2:-}; shift 2 ;;
    --relay) relay=${2:-}; shift 2 ;;
    *) usage ;;
  esac
done
[ -n "$ours" ] && [ -n "$peer" ] && [ -n "$relay" ] || usage
bytes=${HX_TCP_BYTES:-$((8 * 1024 * 1024))}
relay_port=443
relay_pid=""

start_relay() {
  ip netns exec "${HX_NS[b]}" "$relay" --listen "${HX_UL4[b]}:$relay_port" --to "127.0.0.1:${HX_PORT[b]}" \
    --idle 60 2>>"$HX_TMP/relay.log" &
  relay_pid=$!
  disown "$relay_pid"
  hx_wait 10 "the relay to listen" relay_listening
}
# grep reads to the end: with -q, ss's broken pipe would fail the pipeline.
relay_listening() { ip netns exec "${HX_NS[b]}" ss -Htln "sport = :$relay_port" | grep LISTEN >/dev/null; }
relay_gone() { ! relay_listening; }
udp_sent() { ip netns exec "${HX_NS[a]}" nft list chain inet hxtcp out | awk '/counter/ { print $(NF - 3) }'; }

hx_require nft ss
hx_require_impls "$ours" "$peer" "$relay"
hx_init hxt
hx_net_up
hx_keys
# Side a: no UDP leaves the namespace, whatever the port.
ip netns exec "${HX_NS[a]}" nft -f - <<NFT
table inet hxtcp {
  chain out { type filter hook output priority 0; policy accept; meta l4proto udp counter drop; }
}
NFT
HALVEX_WG_TCP_ENDPOINT="${HX_UL4[b]}:$relay_port" hx_start a "$ours"
hx_start b "$peer"
start_relay
hx_configure a noendpoint
hx_wg a set "${HX_IF[a]}" peer "$(hx_pub b)" endpoint "${HX_UL4[b]}:$relay_port" || hx_fail "wg set endpoint on side a"
hx_configure b noendpoint
hx_log "a=$(basename "$ours") over TCP via the relay, b=$(basename "$peer")"

hx_wait_ping a b 15
hx_handshake_done b || hx_fail "side b reports no handshake after a ping got through"
hx_wait_ping b a 5
hx_wait_ping a b 5 6
hx_tcp_check a b "$bytes"
hx_log "TCP through the tunnel: $bytes bytes each way intact"
seen=$(hx_wg b show "${HX_IF[b]}" endpoints | awk '{ print $2 }')
[[ $seen == 127.0.0.1:* ]] || hx_fail "side b sees side a at [$seen], not at the relay"
hx_expect "UDP datagrams side a tried to send" 0 "$(udp_sent)"

# The relay goes away mid-session and comes back: the engine's next datagram
# opens a new connection, and b roams to the relay's new socket.
# The killed relay's socket closes only once it has exited: on a busy machine
# a new relay started at once would find the port still taken.
kill -KILL "$relay_pid"
hx_wait 10 "the killed relay's socket to close" relay_gone
start_relay
hx_wait_ping a b 20
hx_wait_ping b a 5
hx_log "after the relay's restart: tunnel works again"
grep -q "connection from ${HX_UL4[a]}:.*opened" "$HX_TMP/relay.log" || hx_fail "the relay logged no connection"
hx_check_clean_stop a
echo "PASS"
