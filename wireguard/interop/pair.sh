#!/usr/bin/env bash
# Two WireGuard implementations talk through a veth pair:
#   pair.sh --a IMPL --b IMPL [--psk] [--underlay v4|v6]
# Side a is the initiator: only it knows the other's endpoint, so side b can
# only answer and must learn a's endpoint from the handshake. Checks the
# handshake on both sides, pings both ways (IPv4 and IPv6 inside the tunnel),
# one TCP connection carrying a checked byte stream each way, and what
# `wg show` / `wg showconf` read back from each side's configuration socket;
# last, that each daemon stops cleanly on SIGTERM.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/checks.sh"

usage() { echo "usage: $0 --a IMPL --b IMPL [--psk] [--underlay v4|v6]" >&2; exit 2; }

impl_a="" impl_b="" psk=""
while [ $# -gt 0 ]; do
  case $1 in
    --a) impl_a=${2:-}; shift 2 ;;
    --b) impl_b=${2:-}; shift 2 ;;
    --psk) psk=psk; shift ;;
    --underlay) HX_UNDERLAY=${2:-}; shift 2 ;;
    *) usage ;;
  esac
done
[ -n "$impl_a" ] && [ -n "$impl_b" ] || usage
[[ $HX_UNDERLAY == v4 || $HX_UNDERLAY == v6 ]] || usage
bytes=${HX_TCP_BYTES:-$((20 * 1024 * 1024))}

hx_require
hx_require_impls "$impl_a" "$impl_b"
hx_init hxi
hx_net_up
hx_keys $psk
hx_start a "$impl_a"
hx_start b "$impl_b"
hx_configure a endpoint
hx_configure b noendpoint
hx_log "a=$(basename "$impl_a") b=$(basename "$impl_b") psk=${psk:-no} underlay=$HX_UNDERLAY"

# Nothing may have happened before the first packet: the ping below is what
# makes side a the initiator.
hx_expect "handshake before any traffic (side a)" 0 "$(hx_handshake_time a)"
hx_expect "handshake before any traffic (side b)" 0 "$(hx_handshake_time b)"
since=$(date +%s)
hx_wait_ping a b 15
hx_handshake_done a || hx_fail "side a reports no handshake after a ping got through"
hx_handshake_done b || hx_fail "side b reports no handshake after a ping got through"
hx_log "handshake done, initiated by side a"

hx_wait_ping b a 5
hx_wait_ping a b 5 6
hx_wait_ping b a 5 6

hx_tcp_check a b "$bytes"
hx_log "TCP: $bytes bytes each way intact"

hx_check_show a "$bytes" "$since"
hx_check_show b "$bytes" "$since"
hx_check_clean_stop a
hx_check_clean_stop b
echo "PASS"
