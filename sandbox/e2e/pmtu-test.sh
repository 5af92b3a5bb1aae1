#!/usr/bin/env bash
# End to end: a path-MTU black hole. A narrow link between the ISP's router
# and the internet, with the ICMP that would tell the senders ("fragmentation
# needed", "packet too big") dropped, as hotel, mobile and PPPoE paths do:
# - 1400 bytes, at connect: the agent lowers the tunnel's MTU and clamps TCP;
#   a 20 MB download and a large page complete;
# - 1400 bytes, arising mid-session: a request that stalls has the agent
#   notice within about 10 s, after which new transfers complete;
# - 1280 bytes: a 1280-byte tunnel is too big for it, so the MTU stays at
#   1280 and the clamp alone keeps TCP going;
# - a clean path: the MTU stays the control plane's, no clamp.
# The clamp's table goes with DISCONNECT and with the restore after a crash.
# Prints a table: scenario, time to heal, packets outside the tunnel, state
# shown, MTU chosen.
#
#   pmtu-test.sh AGENT_PROGRAM CONTROLPLANE_PROGRAM
set -uo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "$0")/lib.sh"
e2e_init "$@"
# shellcheck source-path=SCRIPTDIR source=selfheal-lib.sh
. "$(dirname "$0")/selfheal-lib.sh"

wide_mtu=1500
clamp_record=$HALVEX_SUPPORT_DIR/mss-clamp.json

# The link between the ISP's router and the internet, both ends.
link_mtu() {
  ip -n "$HX_NS_ISP" link set wan0 mtu "$1" && ip -n "$HX_NS_INET" link set isp0 mtu "$1"
}
# Routers that send no "fragmentation needed" / "packet too big", and counters
# of what the client sends through the ISP outside the gateway's WireGuard
# port and the control plane.
world_filters_up() {
  local ns cp=${HX_CONTROLPLANE_URL#http://}
  for ns in "$HX_NS_ISP" "$HX_NS_INET"; do
    ip netns exec "$ns" nft -f - <<NFT || return 1
table inet hpm_noicmp {
  chain outgoing {
    type filter hook output priority filter; policy accept;
    icmp type destination-unreachable icmp code frag-needed counter drop
    icmpv6 type packet-too-big counter drop
  }
  chain passing {
    type filter hook forward priority filter; policy accept;
    icmp type destination-unreachable icmp code frag-needed counter drop
    icmpv6 type packet-too-big counter drop
  }
}
NFT
  done
  ip netns exec "$HX_NS_ISP" nft -f - <<NFT
table inet hpm_count {
  counter outside {}
  chain forward {
    type filter hook forward priority -10; policy accept;
    iifname != "lan0" return
    ip daddr $HX_GW_PUBLIC_ADDR udp dport $HX_GW_PORT return
    ip daddr ${cp%:*} tcp dport ${cp##*:} return
    counter name outside
  }
}
NFT
}
outside() { ip netns exec "$HX_NS_ISP" nft list counter inet hpm_count outside | sed -n 's/.*packets \([0-9]*\).*/\1/p'; }
outside_reset() { ip netns exec "$HX_NS_ISP" nft reset counter inet hpm_count outside >/dev/null; }
# The ICMP the routers held back (proof that the path is a black hole).
icmp_dropped() {
  local ns n=0 v
  for ns in "$HX_NS_ISP" "$HX_NS_INET"; do
    v=$(ip netns exec "$ns" nft list table inet hpm_noicmp | sed -n 's/.*packets \([0-9]*\).*/\1/p' | awk '{ n += $1 } END { print n + 0 }')
    n=$((n + ${v:-0}))
  done
  echo "$n"
}

has_line() { grep -qxF -- "$2" <<<"$1" || { echo "     no line '$2' in:"; sed 's/^/     /' <<<"$1"; return 1; }; }
tun_mtu() { ip -n "$HX_NS_CLIENT" -o link show "$(tunnel_if)" | sed -n 's/.* mtu \([0-9]*\) .*/\1/p'; }
clamp_rules() { ip netns exec "$HX_NS_CLIENT" nft list table inet halvex_mss 2>/dev/null; }
no_clamp() { [ -z "$(clamp_rules)" ] && [ ! -e "$clamp_record" ]; }
mtu_now() { field mtu "$(status)"; }
mtu_lowered() { local m; m=$(mtu_now) && [ "$m" -lt 1420 ]; }
cli_status() { cx env HALVEX_SOCKET="$HALVEX_SOCKET" "$agent_bin" status; }
doctor_json() { cx env HALVEX_SOCKET="$HALVEX_SOCKET" HALVEX_PUBLIC_IP_URL="$HALVEX_PUBLIC_IP_URL" "$agent_bin" doctor --json; }

# Downloads $1 bytes through the tunnel within $2 seconds; prints the bytes received.
fetch() { cx curl -s --max-time "$2" "${HX_DOWNLOAD_URL}$1" | wc -c; }
connect() { [ "$(req '{"type":"CONNECT"}' 40)" = '{"type":"CONNECT_RESULT","success":true}' ]; }
disconnect() { [ "$(req '{"type":"DISCONNECT"}' 30)" = '{"type":"DISCONNECT_RESULT","success":true}' ]; }

rows=()
row() { rows+=("$(printf '%-34s %-14s %-9s %-24s %s' "$@")"); }

# Checks a connected, fitted tunnel ($1: a label; $2: the MTU expected; $3: the
# clamp's IPv4 MSS expected, or "" for none) and its transfers.
check_fitted() {
  local label=$1 want_mtu=$2 want_mss=$3 s
  s=$(status)
  check "$label: STATUS is CONNECTED" eq "$(field state "$s")" CONNECTED
  check "$label: STATUS's MTU is $want_mtu" eq "$(field mtu "$s")" "$want_mtu"
  check "$label: ... as the interface has it" eq "$(tun_mtu)" "$want_mtu"
  check "$label: STATUS says why" matches "$(field mtuReason "$s")" '^lowered: large packets are lost on this path'
  check "$label: ... after every other member" matches "$s" ',"version":"[^"]+","mtu":[0-9]+,"mtuReason":"[^"]+"\}$'
  check "$label: TCP's MSS is clamped to $want_mss for IPv4" matches "$(clamp_rules)" "tcp option maxseg size set $want_mss"
  check "$label: ... in the output, prerouting and forward hooks" \
    eq "$(clamp_rules | grep -c 'maxseg size set')" 8
  check "$label: the command line shows the MTU and why" \
    matches "$(cli_status)" $'\nMTU:        '"$want_mtu"' \(lowered: large packets are lost on this path'
  check "$label: the doctor's MTU check passes" \
    matches "$(doctor_json)" '\{"id":"mtu","title":"[^"]*","pass":true,"evidence":"MTU '"$want_mtu"' on utun'
  check "$label: a 20 MB download completes through the tunnel (15 s at most)" eq "$(fetch 20000000 15)" 20000000
  check "$label: a large page (600 kB) completes through the tunnel" eq "$(fetch 600000 15)" 600000
}

snapshot before
must "the routers drop ICMP 'fragmentation needed' and count what leaves" world_filters_up
must "the agent starts and answers on its socket" agent_start

# ---------------------------------------------------------------- a clean path
outside_reset
must "CONNECT on a clean path" connect
t0=$(now_ms)
check "the agent checked the path" poll 10 grep -q "path MTU: the path carries the tunnel's full size: MTU 1420" "$agent_log"
s=$(status)
check "clean path: STATUS's MTU is the control plane's 1420" eq "$(field mtu "$s")" 1420
check "... without a reason" eq "$(field mtuReason "$s" || echo none)" none
check "... as the interface has it" eq "$(tun_mtu)" 1420
check "... and no clamp" no_clamp
check "... and a 20 MB download completes" eq "$(fetch 20000000 15)" 20000000
check "... the command line shows the MTU alone" has_line "$(cli_status)" "MTU:        1420"
row "clean path" "-" "$(outside)" "$(field state "$(status)")" "1420 (kept)"
must "DISCONNECT" disconnect

# ---------------------------------------------------------------- 1400 bytes, at connect
must "a 1400-byte link between the ISP and the internet" link_mtu 1400
outside_reset
dropped0=$(icmp_dropped)
must "CONNECT through the 1400-byte link" connect
t0=$(now_ms)
took=$(time_until 15 mtu_lowered)
check "1400 at connect: the agent lowers the MTU" test "$took" != never
s=$(status)
mtu1400=$(field mtu "$s")
# WireGuard's 60 bytes over IPv4 and its padding to 16: 1328 is the largest that fits 1400.
check_fitted "1400 at connect" 1328 1288
check "1400 at connect: the routers did drop the ICMP that would have told" test "$(icmp_dropped)" -gt "$dropped0"
row "1400-byte link, at connect" "$took ms" "$(outside)" "$(field state "$(status)")" "$mtu1400 (clamp $(clamp_rules | sed -n 's/.*ipv4 .*size set \([0-9]*\).*/\1/p' | head -n 1))"

must "DISCONNECT" disconnect
check "DISCONNECT removes the clamp's table and record" no_clamp
check_restored before "after DISCONNECT of a fitted tunnel"

# ---------------------------------------------------------------- 1400 bytes, mid-session
must "back to a wide link" link_mtu "$wide_mtu"
must "CONNECT on the wide link" connect
check "the MTU is the control plane's" poll 10 eq "$(mtu_now)" 1420
check "... and a large page passes" eq "$(fetch 600000 10)" 600000
n=$(log_lines)
outside_reset
must "the link narrows to 1400 mid-session" link_mtu 1400
t0=$(now_ms)
# Stalls: its connection was made for 1420-byte packets, which no longer pass.
cx curl -s --max-time 25 -o /dev/null "${HX_DOWNLOAD_URL}20000000" &
staller=$!
took=$(time_until 30 mtu_lowered)
check "1400 mid-session: the stall is noticed and the MTU lowered" test "$took" != never
echo "info from the narrowing (and a request that stalls) to the lowered MTU: $took ms"
echo "info narrowed at $(date -d "@${t0%???}" +%T); the agent: $(tail -n +"$((n + 1))" "$agent_log" | grep 'path MTU' | paste -sd'|')"
check "... after data went unanswered" log_after "path MTU: MTU 1328 (lowered" "$n"
check_fitted "1400 mid-session" 1328 1288
row "1400-byte link, mid-session" "$took ms" "$(outside)" "$(field state "$(status)")" "$(mtu_now)"
kill "$staller" 2>/dev/null
wait "$staller" 2>/dev/null

# ---------------------------------------------------------------- a crash while clamped
# The restore at start alone, without the resumed connection.
must "resume is switched off" eq "$(req '{"type":"SET_SETTINGS","resume":false}' 10)" \
  '{"type":"SETTINGS","lockdown":false,"resume":false,"lan":false}'
agent_kill
check "after a crash the clamp's record is left" test -e "$clamp_record"
must "the agent starts again" agent_start
check "... and its restore removes the clamp" poll 10 no_clamp
check_restored before "after the crash and the restore"

# ---------------------------------------------------------------- 1280 bytes: the clamp alone
must "a 1280-byte link between the ISP and the internet" link_mtu 1280
outside_reset
must "CONNECT through the 1280-byte link" connect
took=$(time_until 15 mtu_lowered)
check "1280: the agent lowers the MTU" test "$took" != never
# 1216 + 60 fits 1280: TCP over IPv4 gets 1176-byte segments, the interface IPv6's 1280.
check_fitted "1280" 1280 1176
check "1280: STATUS says that TCP is held to what passes" \
  matches "$(field mtuReason "$(status)")" 'carries 1216 bytes, so TCP is held to 1176-byte segments'
row "1280-byte link (clamp alone)" "$took ms" "$(outside)" "$(field state "$(status)")" "$(mtu_now) (clamp 1176)"
must "DISCONNECT" disconnect
check "DISCONNECT removes the clamp" no_clamp
link_mtu "$wide_mtu"
check_restored before "at the end"

echo "table scenario | time to heal | packets outside the tunnel | state shown | MTU chosen"
for r in "${rows[@]}"; do echo "table $r"; done
