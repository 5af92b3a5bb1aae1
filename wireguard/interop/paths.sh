#!/usr/bin/env bash
# Bulk data over paths that test the offloads:
#   paths.sh --a IMPL --b IMPL [--underlay v4|v6] [--link-mtu N] [--tunnel-mtu N] [--checks]
# The veth link gets --link-mtu (default 1500), the tunnels --tunnel-mtu
# (default 1420): a link narrower than the tunnel's datagrams makes the
# kernel refuse segmented sends whole while it fragments single datagrams.
# One TCP connection carries a checked byte stream each way.
# With --checks, side b (the engine under test) also gets, from side a:
#   - runs of same-sized UDP datagrams at sizes that fill the 16-bit length
#     fields when joined: every one must arrive intact;
#   - UDP datagrams and TCP segments whose checksums do not hold, and IPv6
#     UDP without a checksum, sent through raw sockets: none may reach a
#     socket, and b's kernel must count them as checksum errors;
#   - TCP over IPv6 with a destination-options header on every segment.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

usage() {
  echo "usage: $0 --a IMPL --b IMPL [--underlay v4|v6] [--link-mtu N] [--tunnel-mtu N] [--checks]" >&2
  exit 2
}

impl_a="" impl_b="" link_mtu=1500 checks=""
HX_MTU=1420
while [ $# -gt 0 ]; do
  case $1 in
    --a) impl_a=${2:-}; shift 2 ;;
    --b) impl_b=${2:-}; shift 2 ;;
    --underlay) HX_UNDERLAY=${2:-}; shift 2 ;;
    --link-mtu) link_mtu=${2:-}; shift 2 ;;
    --tunnel-mtu) HX_MTU=${2:-}; shift 2 ;;
    --checks) checks=1; shift ;;
    *) usage ;;
  esac
done
[ -n "$impl_a" ] && [ -n "$impl_b" ] || usage
[[ $HX_UNDERLAY == v4 || $HX_UNDERLAY == v6 ]] || usage
[[ $link_mtu =~ ^[0-9]{4,5}$ && $HX_MTU =~ ^[0-9]{4,5}$ ]] || usage
bytes=${HX_TCP_BYTES:-$((20 * 1024 * 1024))}
here=$(cd "$(dirname "$0")" && pwd)

hx_require
hx_require_impls "$impl_a" "$impl_b"
hx_init hxp
hx_net_up
for side in a b; do
  ip -n "${HX_NS[$side]}" link set "${HX_VETH[$side]}" mtu "$link_mtu"
done
hx_keys
hx_start a "$impl_a"
hx_start b "$impl_b"
hx_configure a endpoint
hx_configure b noendpoint
hx_log "a=$(basename "$impl_a") b=$(basename "$impl_b") underlay=$HX_UNDERLAY link MTU $link_mtu, tunnel MTU $HX_MTU"
hx_wait_ping a b 15
hx_wait_ping b a 5

start=$SECONDS
hx_tcp_check a b "$bytes"
hx_log "TCP: $bytes bytes each way intact in $((SECONDS - start)) s"

[ -n "$checks" ] || { echo "PASS"; exit 0; }

dg() { local side=$1; shift; timeout 90 ip netns exec "${HX_NS[$side]}" python3 "$here/datagrams.py" "$@"; }
# counter SIDE NAME...: the sum of the named kernel counters of SIDE.
counter() { local side=$1; shift; dg "$side" counters "$@"; }

# receive ADDRESS COUNT CMD...: a receiver on side b while CMD runs on side a,
# until COUNT arrived or a second after CMD is done; prints its JSON summary.
receive() {
  local addr=$1 count=$2 ready="$HX_TMP/udp-ready" done="$HX_TMP/udp-done" out="$HX_TMP/udp-recv.json" rc=0
  shift 2
  rm -f "$ready" "$done" "$out"
  dg b recv --bind "$addr" --port 6000 --count "$count" --ready-file "$ready" --done-file "$done" >"$out" &
  local pid=$!
  hx_wait 10 "UDP receiver on side b" test -e "$ready"
  "$@" >/dev/null || rc=$?
  touch "$done"
  wait "$pid" || hx_fail "UDP receiver on side b (exit $?)"
  [ "$rc" -eq 0 ] || hx_fail "sending from side a: $* (exit $rc)"
  cat "$out"
}

# json TEXT KEY: a number from the receiver's one-line summary.
json() { [[ $1 =~ \"$2\":\ ([0-9]+) ]] && echo "${BASH_REMATCH[1]}" || hx_fail "no $2 in [$1]"; }

# Same-sized runs, each sent as one segmented message of as many datagrams
# as fit (47 to 62 of these sizes).
sizes=1365,1337,1285,1260,1236,1170,1092,1074,1057,1040
runs=4
for fam in 4 6; do
  if [ "$fam" = 6 ]; then to=${HX_TUN6[b]}; else to=${HX_TUN4[b]}; fi
  want=0
  for size in ${sizes//,/ }; do want=$((want + runs * (65507 / size > 64 ? 64 : 65507 / size))); done
  got=$(receive "$to" "$want" dg a runs --to "$to" --port 6000 --sizes "$sizes" --runs "$runs")
  hx_expect "UDP datagrams (IPv$fam, runs at sizes $sizes) arriving intact" "$want 0" \
    "$(json "$got" good) $(json "$got" corrupt)"
  hx_log "UDP over IPv$fam: $want datagrams in runs, all arrived intact"
done

# Checksums that do not hold, and IPv6 UDP without one.
n=${HX_INJECT_COUNT:-64}
check_dropped() {
  local what=$1 kind=$2 src=$3 dst=$4 counters=$5 before after got
  before=$(counter b $counters)
  got=$(receive "$dst" 1 dg a inject --kind "$kind" --src "$src" --dst "$dst" --port 6000 --count "$n")
  after=$(counter b $counters)
  hx_expect "$what delivered to the socket" 0 "$(json "$got" bad)"
  [ $((after - before)) -ge "$n" ] || hx_fail "$what: side b's kernel counted $((after - before)) of $n ($counters)"
  hx_log "$what: none of $n delivered, side b's kernel counted $((after - before))"
}
check_dropped "UDP with a wrong checksum" udp "${HX_TUN4[a]}" "${HX_TUN4[b]}" UdpInCsumErrors
check_dropped "UDP over IPv6 with a wrong checksum" udp "${HX_TUN6[a]}" "${HX_TUN6[b]}" Udp6InCsumErrors
check_dropped "UDP over IPv6 without a checksum" udp-zero "${HX_TUN6[a]}" "${HX_TUN6[b]}" "Udp6InErrors"
# TCP segments of one flow (in sequence, same size) to a closed port: a kernel
# that took them for valid would answer each with a reset instead of counting.
before=$(counter b TcpInCsumErrors)
dg a inject --kind tcp --src "${HX_TUN4[a]}" --dst "${HX_TUN4[b]}" --port 6001 --count "$n" >/dev/null
hx_wait 5 "side b's kernel to count $n TCP checksum errors" \
  eval "[ \$((\$(counter b TcpInCsumErrors) - before)) -ge $n ]"
hx_log "TCP with wrong checksums: side b's kernel counted $(($(counter b TcpInCsumErrors) - before)) of $n"

start=$SECONDS
hx_tcp_check a b $((5 * 1024 * 1024)) 6 --dstopts
hx_log "TCP over IPv6 with destination options: 5 MiB each way intact in $((SECONDS - start)) s"
echo "PASS"
