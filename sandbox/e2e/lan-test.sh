#!/usr/bin/env bash
# End to end: local network sharing through the real agent, one world, the
# cases in sequence. A "printer" on the client's LAN (a TCP port on the home
# router) and the router's IPv6 addresses are reachable under lock-down with
# "lan" on and not with it off; the
# gateway's tunnel-side address, which is also the tunnel's DNS server, lies in
# a private range and still goes through the tunnel only, with and without
# lock-down, also when the LAN claims that range for itself (counted on the
# ISP's router: nothing); a value that is no boolean changes nothing; the
# setting and its effect survive a restart with resume; the DISCONNECT leaves
# no rule behind.
#
#   lan-test.sh AGENT_PROGRAM CONTROLPLANE_PROGRAM
set -uo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "$0")/lib.sh"
e2e_init "$@"
# shellcheck source-path=SCRIPTDIR source=selfheal-lib.sh
. "$(dirname "$0")/selfheal-lib.sh"

snapshot before
snapshot_rules before
client_ruleset >"$snap/before.nft"
cfg=$HALVEX_SUPPORT_DIR/config.json
cp "$cfg" "$snap/config.orig"
cli() { root_cli "$@"; }

# The printer: the home router answers on the printer port for as long as the
# test may run.
printer_port=9100
ip netns exec "$HX_NS_ISP" python3 -c '
import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2])))
s.listen(8)
s.settimeout(1)
end = time.time() + 280
while time.time() < end:
    try:
        c, _ = s.accept()
    except socket.timeout:
        continue
    c.sendall(b"printer ready\n")
    c.close()
' "$HX_ISP_LAN_ADDR" "$printer_port" &
printer_answers() {
  cx timeout 3 bash -c "exec 3<>/dev/tcp/$HX_ISP_LAN_ADDR/$printer_port && head -n 1 <&3" 2>/dev/null | grep -qx "printer ready"
}
printer_blocked() { ! printer_answers; }
must "the printer answers before anything runs" poll 10 printer_answers
# The router over IPv6: its link-local address, and its address in the
# client's own (global) network.
router6() { ip -n "$HX_NS_ISP" -6 -o addr show dev lan0 scope "$1" | awk '{ print $4 }' | cut -d/ -f1 | head -n 1; }
router6_answers() {
  local a
  a=$(router6 "$1")
  [ "$1" = link ] && a="$a%$HX_CLIENT_IF"
  cx ping -6 -c 1 -W 2 "$a" >/dev/null 2>&1
}
router6_blocked() { ! router6_answers "$1"; }
must "the router answers over IPv6 before anything runs" poll 10 router6_answers global

# What reaches the ISP's router for the tunnel's own network: none of it may.
ip netns exec "$HX_NS_ISP" nft -f - <<NFT
table inet hxe_lan {
  counter inside {}
  chain pre {
    type filter hook prerouting priority -300; policy accept;
    iifname "lan0" ip daddr $HX_TUNNEL_NET counter name inside
  }
}
NFT
outside() { ip netns exec "$HX_NS_ISP" nft list counter inet hxe_lan inside | sed -n 's/.*packets \([0-9]*\).*/\1/p'; }
# The tunnel's DNS server, asked directly, and the gateway's address pinged.
tunnel_dns_answers() {
  [ "$(cx dig +short +time=2 +tries=1 "@$HX_TUNNEL_DNS" "$HX_TEST_NAME" A)" = "$HX_TEST_NAME_TUNNEL_ADDR" ]
}
gateway_answers() { cx ping -c 1 -W 2 "$HX_GW_TUNNEL_ADDR" >/dev/null 2>&1; }

must "the agent starts and answers on its socket" agent_start
check "a value that is no boolean is refused" \
  eq "$(set_settings '"lan":"on"')" '{"type":"ERROR","error":"invalid value for lan: true or false expected"}'
check "... beside a good one too" \
  eq "$(set_settings '"lockdown":true,"lan":1')" '{"type":"ERROR","error":"invalid value for lan: true or false expected"}'
check "... nothing changed" eq "$(settings)" '{"type":"SETTINGS","lockdown":false,"resume":true,"lan":false}'
check "... config.json as it was" same_file "$snap/config.orig" "$cfg"

must "lock-down is switched on" eq "$(set_settings '"lockdown":true')" '{"type":"SETTINGS","lockdown":true,"resume":true,"lan":false}'
must "CONNECT succeeds" eq "$(req '{"type":"CONNECT"}' 40)" '{"type":"CONNECT_RESULT","success":true}'
check "lan off under lock-down: the printer is blocked" printer_blocked
check "... the router's IPv6 addresses too" eval 'router6_blocked link && router6_blocked global'

cli lan on
check "halvex-vpn lan on: exit 0" eq "$rc" 0
check "... one line" eq "$out" "Local network sharing is on: printers, NAS and TVs on your network stay reachable, also under lock-down."
check "... kept in config.json" matches "$(cat "$cfg")" '"lockdown":true,"resume":true,"lan":true\}$'
check "lan on under lock-down: the printer answers at once" printer_answers
check "... the router over IPv6, link-local and in the client's network" eval 'router6_answers link && router6_answers global'
check "... the rest still goes through the tunnel" through_tunnel
check "... the tunnel's DNS (a private address) answers through the tunnel" tunnel_dns_answers
check "... and the gateway's tunnel address" gateway_answers
check "... none of it seen on the LAN" eq "$(outside)" 0

cli lockdown off
check "without lock-down, lan on: the printer answers" printer_answers
check "... the tunnel's DNS still through the tunnel" tunnel_dns_answers
check "... the gateway too" gateway_answers
check "... none of it seen on the LAN" eq "$(outside)" 0

# A hostile LAN claims the tunnel's network as its own: the client gets an
# address in it, and the router answers for the gateway's tunnel address.
cx ip addr add 10.64.200.7/16 dev "$HX_CLIENT_IF"
ip -n "$HX_NS_ISP" addr add "$HX_GW_TUNNEL_ADDR/16" dev lan0
must "the LAN's claim is routed on the LAN" matches "$(cx ip -4 route show 10.64.0.0/16)" "dev $HX_CLIENT_IF"
check "a LAN claiming the tunnel's network, no lock-down: the tunnel's DNS answers through the tunnel" tunnel_dns_answers
# Pinged for the counter only: the router would answer too.
gateway_answers
check "... the gateway's address is not asked on the LAN" eq "$(outside)" 0
cli lockdown on
must "lan is switched off and on again (the rules read the attached networks anew)" \
  eq "$(set_settings '"lan":false')" '{"type":"SETTINGS","lockdown":true,"resume":true,"lan":false}'
must "..." eq "$(set_settings '"lan":true')" '{"type":"SETTINGS","lockdown":true,"resume":true,"lan":true}'
check "... under lock-down: the tunnel's DNS through the tunnel" tunnel_dns_answers
gateway_answers
check "... nothing of it on the LAN" eq "$(outside)" 0
check "... the printer still answers" printer_answers
ip -n "$HX_NS_ISP" addr del "$HX_GW_TUNNEL_ADDR/16" dev lan0
cx ip addr del 10.64.200.7/16 dev "$HX_CLIENT_IF"

cli lan off
check "halvex-vpn lan off: exit 0" eq "$rc" 0
check "lan off under lock-down: the printer is blocked again at once" printer_blocked
check "... the router's IPv6 addresses too" eval 'router6_blocked link && router6_blocked global'
check "... the tunnel carries the rest" through_tunnel
cli status
check "halvex-vpn status shows it" matches "$out" "LAN: +not shared"
cli lan on

# A restart: the setting is kept, the wanted tunnel resumed, and its routes
# and rules follow it from the start.
agent_signal TERM
check "SIGTERM ends the agent" agent_wait_exit 30
must "the agent starts again" agent_start
check "lan is kept across the restart" eq "$(settings)" '{"type":"SETTINGS","lockdown":true,"resume":true,"lan":true}'
connected() { [ "$(field state "$(status)")" = CONNECTED ]; }
must "the wanted tunnel is resumed" poll 45 connected
check "... the printer answers under lock-down" printer_answers
check "... the tunnel's DNS through the tunnel" tunnel_dns_answers
check "... nothing of it on the LAN" eq "$(outside)" 0
check "DISCONNECT succeeds" eq "$(req '{"type":"DISCONNECT"}' 30)" '{"type":"DISCONNECT_RESULT","success":true}'
check "no lock-down table after the DISCONNECT" no_lockdown
check "no policy rule of ours left" same_rules before
check "no route-guard.json left" test ! -e "$HALVEX_SUPPORT_DIR/route-guard.json"
check "the firewall is as before" same_ruleset before
check_restored before "after the local network's session"
