#!/usr/bin/env bash
# A server on a secondary address, behind the client's stateful firewall:
#   secondary_address.sh --client IMPL --server IMPL [--underlay v4|v6]
# The server's veth carries a second address in the same subnet, and the
# client knows the server only by that one. The client's namespace drops
# every datagram to its WireGuard port that does not belong to a flow it
# opened (nft "ct state established"), so an answer sent from the server's
# primary address never arrives: the handshake completes only when the
# server answers from the address the client wrote to.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

usage() { echo "usage: $0 --client IMPL --server IMPL [--underlay v4|v6]" >&2; exit 2; }

client="" server=""
while [ $# -gt 0 ]; do
  case $1 in
    --client) client=${2:-}; shift 2 ;;
    --server) server=${2:-}; shift 2 ;;
    --underlay) HX_UNDERLAY=${2:-}; shift 2 ;;
    *) usage ;;
  esac
done
[ -n "$client" ] && [ -n "$server" ] || usage
[[ $HX_UNDERLAY == v4 || $HX_UNDERLAY == v6 ]] || usage

hx_require nft
hx_require_impls "$client" "$server"
hx_init hxsa
hx_net_up
hx_keys

# Side b (the server) gets its secondary address; from here on the harness
# gives that one to the client as b's endpoint. IPv6 has no primary address:
# a deprecated one (still valid, never the kernel's choice of source) stands
# for an address the kernel would not pick.
if [ "$HX_UNDERLAY" = v6 ]; then
  HX_UL6[b]="2001:db8:1::102"
  ip -n "${HX_NS[b]}" addr add "${HX_UL6[b]}/64" dev "${HX_VETH[b]}" nodad preferred_lft 0
else
  HX_UL4[b]="192.0.2.102"
  ip -n "${HX_NS[b]}" addr add "${HX_UL4[b]}/24" dev "${HX_VETH[b]}"
fi

ip netns exec "${HX_NS[a]}" nft -f - <<NFT || hx_fail "nft rules in side a's namespace"
table inet hxsa {
  chain input {
    type filter hook input priority 0; policy accept;
    udp dport ${HX_PORT[a]} ct state established accept
    udp dport ${HX_PORT[a]} counter drop
  }
}
NFT

hx_start a "$client"
hx_start b "$server"
hx_configure a endpoint
hx_configure b noendpoint
hx_log "client=$(basename "$client") server=$(basename "$server") server endpoint $(hx_endpoint b)"

hx_wait_ping a b 15
hx_wait_ping b a 5
dropped=$(ip netns exec "${HX_NS[a]}" nft list chain inet hxsa input | awk '/counter/ { for (i = 1; i < NF; i++) if ($i == "packets") print $(i + 1) }')
hx_log "handshake and pings through; datagrams the client's firewall dropped: ${dropped:-?}"
echo "PASS"
