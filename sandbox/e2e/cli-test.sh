#!/usr/bin/env bash
# End to end: the command line for people against the real agent in the
# sandbox world, run as an ordinary user who may only use the control socket.
# Every verb's output and exit status with no agent and while READY,
# CONNECTING, ERROR and CONNECTED; the doctor passes while connected and names
# each of three leaks: a resolver rewritten behind the agent's back, a route
# around the tunnel, IPv6 switched back on outside the tunnel.
#
#   cli-test.sh AGENT_PROGRAM CONTROLPLANE_PROGRAM
set -uo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "$0")/lib.sh"
# A world of its own, apart from the other end-to-end tests'.
e2e_prefix=hxl-
e2e_state_dir=/run/halvex-sandbox-cli-e2e
for t in setpriv unshare script; do
  command -v "$t" >/dev/null || e2e_skip "missing tool: $t (util-linux)"
done
e2e_init "$@"

# The echo service by name, so the doctor's lookup has a name to ask the
# tunnel's DNS for; both DNS servers know it.
HALVEX_PUBLIC_IP_URL=http://ip.halvex.test/
# A copy any user can run, wherever the build lives.
chmod 711 "$snap"
cli_bin=$snap/halvex-vpn
cp "$agent_bin" "$cli_bin" && chmod 755 "$cli_bin"
cli_gid=0
# An ordinary account (the login range the agent serves), with no groups.
cli_uid=4711

# Runs the command line in the client namespace as an ordinary user with the
# socket's group and no other rights; sets rc, out and err. CLI_VIEW, when
# set, is a file that this one run sees as /etc/resolv.conf (a mount namespace
# of its own): a rewrite the agent cannot notice, let alone repair.
cli() {
  local mount=(env)
  # shellcheck disable=SC2016 # expanded by the inner shell
  [ -n "${CLI_VIEW:-}" ] && mount=(unshare -m sh -c 'mount --bind "$0" /etc/resolv.conf && exec "$@"' "$CLI_VIEW")
  cx "${mount[@]}" setpriv --reuid="$cli_uid" --regid="$cli_gid" --clear-groups \
    env -i PATH=/usr/bin:/bin HALVEX_SOCKET="$HALVEX_SOCKET" HALVEX_PUBLIC_IP_URL="$HALVEX_PUBLIC_IP_URL" \
    "$cli_bin" "$@" >"$snap/${cli_tag:-cli}.out" 2>"$snap/${cli_tag:-cli}.err"
  rc=$?
  out=$(cat "$snap/${cli_tag:-cli}.out")
  err=$(cat "$snap/${cli_tag:-cli}.err")
}
# The exit status, standard output and standard error of the last run.
ran() {
  eq "$rc" "$1" || { echo "     out: $out"; echo "     err: $err"; return 1; }
  [ "$#" -lt 2 ] || eq "$out" "$2" || return 1
  [ "$#" -lt 3 ] || eq "$err" "$3"
}
shown() { printf '     %s\n' "$@"; }
has_line() { grep -qxF -- "$1" <<<"$out" || { echo "     no line '$1' in:"; shown "${out}"; return 1; }; }
matching() { grep -qE -- "$1" <<<"$out" || { echo "     no line matching /$1/ in:"; shown "${out}"; return 1; }; }

not_running="the Halvex VPN service is not running"
no_handshake="no handshake with the gateway (UDP $HX_GW_PORT blocked on this network?)"
fail_prefix="FAIL  "

snapshot before

# ---------------------------------------------------------------- no agent
cli status
check "status without an agent: exit 3 and the message" ran 3 "" "$not_running"
cli doctor
check "doctor without an agent: exit 3, the one line on standard error" ran 3 "" "$not_running"

must "the agent starts and answers on its socket" agent_start
cli_gid=$(stat -c %g "$HALVEX_SOCKET")

# ---------------------------------------------------------------- READY
cli status
check "status while READY" ran 0 $'Status:     Not connected\nLocation:   BR\nLock-down:  off\nResume:     on\nLAN:        not shared\nAgent:      halvex-vpn 0.2.0' ""
cli status --json
check "status --json is the agent's STATUS with its settings" \
  ran 0 '{"type":"STATUS","state":"READY","connected":false,"location":"BR","version":"0.2.0","lockdown":false,"resume":true,"lan":false}' ""
cli locations
check "locations: a table with the current one marked" ran 0 \
  $'  ID  COUNTRY        CITY\n* BR  Brazil         São Paulo\n  US  United States  New York\n  DE  Germany        Frankfurt' ""
# Bash completion offers the agent's location IDs, asked as the same user.
completion=$snap/halvex-vpn.bash
install -m 644 "$(dirname "$0")/../../desktop-agent/cmd/halvex-vpn/completion/halvex-vpn.bash" "$completion"
# shellcheck disable=SC2016 # expanded by the inner shell
out=$(cx setpriv --reuid="$cli_uid" --regid="$cli_gid" --clear-groups env -i PATH=/usr/bin:/bin \
  HALVEX_SOCKET="$HALVEX_SOCKET" bash -c '. "$1"; COMP_WORDS=("$2" connect ""); COMP_CWORD=2; _halvex_vpn
    echo "${COMPREPLY[*]}"' _ "$completion" "$cli_bin")
check "bash completion offers the location IDs after connect" eq "$out" "BR US DE"
cli doctor
check "doctor while READY: nothing that could be checked failed (exit 0)" ran 0
check "... the agent answers" has_line "PASS  the agent answers: halvex-vpn 0.2.0 is Not connected (BR)"
check "... the tunnel's checks are skipped: they need a tunnel" \
  has_line "SKIP  IPv4 goes only into the tunnel: needs a connected tunnel; the agent is Not connected"
cli connect ZZ
check "connect to an unknown location is refused before it is sent: exit 1, the IDs offered" \
  ran 1 "" 'Unknown location "ZZ". Choose one of: BR, US, DE.'
cli status
check "... and nothing changed" ran 0 $'Status:     Not connected\nLocation:   BR\nLock-down:  off\nResume:     on\nLAN:        not shared\nAgent:      halvex-vpn 0.2.0' ""
cli location BR
check "location while not connected sets it" ran 0 "Location set to BR." ""

# ---------------------------------------------------------------- CONNECTING, then ERROR
must "the ISP drops UDP $HX_GW_PORT" world block-udp "$HX_GW_PORT"
must "... and TCP $HX_GW_TCP_PORT (the gateway's relay)" world block-tcp "$HX_GW_TCP_PORT"
(
  cli_tag=connect cli connect
  printf '%s\n%s\n%s\n' "$rc" "$out" "$err" >"$snap/connect.result"
) &
connect_pid=$!
"$ctl" wait "$HALVEX_SOCKET" --state CONNECTING --member gatewayId --timeout 20 >/dev/null
cli status
check "status while CONNECTING: exit 0" ran 0
check "... state" has_line "Status:     Connecting"
check "... location and city" has_line "Location:   BR, São Paulo"
check "... gateway" has_line "Gateway:    gw-br-sao-1"
check "... no handshake yet" has_line "Handshake:  none yet"
check "... traffic so far" matching '^Traffic:    [0-9.]+ (B|KiB) received, [0-9.]+ (B|KiB) sent$'
check "... no public address" test -z "$(grep '^Public IP' <<<"$out")"
cli doctor
check "doctor while CONNECTING skips what needs a tunnel (exit 0)" ran 0
wait "$connect_pid"
mapfile -t result <"$snap/connect.result"
check "connect waits for the verdict: exit 1, nothing on standard output, the error on standard error" \
  eq "${result[0]}|${result[1]}|${result[2]}" "1||Connection failed: $no_handshake"
cli status
check "status while ERROR shows the error (exit 0)" ran 0 $'Status:     Error\nError:      '"$no_handshake"$'\nLocation:   BR\nLock-down:  off\nResume:     on\nLAN:        not shared\nAgent:      halvex-vpn 0.2.0' ""
world unblock-udp "$HX_GW_PORT"
world unblock-tcp "$HX_GW_TCP_PORT"

# ---------------------------------------------------------------- CONNECTED
cli connect
check "connect: exit 0 and one line" ran 0 "Connected to BR, São Paulo, public IP $HX_GW_PUBLIC_ADDR." ""
cli status
check "status while CONNECTED: exit 0" ran 0
check "... state" has_line "Status:     Connected"
check "... location and city" has_line "Location:   BR, São Paulo"
check "... public address" has_line "Public IP:  $HX_GW_PUBLIC_ADDR"
check "... gateway" has_line "Gateway:    gw-br-sao-1"
check "... handshake as 'N s ago'" matching '^Handshake:  [0-9]+ s ago$'
check "... traffic in binary units" matching '^Traffic:    [0-9.]+ (B|KiB|MiB) received, [0-9.]+ (B|KiB|MiB) sent$'
check "... the agent's version" has_line "Agent:      halvex-vpn 0.2.0"

cli doctor
check "doctor passes while connected (exit 0)" ran 0
while IFS= read -r line; do shown "$line"; done <<<"$out"
check "... seven PASS lines" eq "$(grep -c '^PASS  ' <<<"$out")" 7
tun=$(tunnel_if)
check "... IPv4 evidence names the halves and the gateway's host route" has_line \
  "PASS  IPv4 goes only into the tunnel: 0.0.0.0/1 and 128.0.0.0/1 lead into $tun; outside it only the gateway's host route $HX_GW_PUBLIC_ADDR via $HX_ISP_LAN_ADDR dev $HX_CLIENT_IF"
# Either way of blocking IPv6 outside the tunnel counts.
check "... IPv6 evidence" matching \
  "^PASS  IPv6 cannot leave outside the tunnel: 2001:db8:ffff::1 via $tun; $HX_CLIENT_IF: (disable_ipv6=1|IPv6 blocked by a firewall .*)\$"
check "... resolver evidence" has_line \
  "PASS  the resolver uses only the tunnel's DNS: nameserver $HX_TUNNEL_DNS (via $tun) in /etc/resolv.conf, as Halvex VPN wrote it"
check "... the lookup was answered through the tunnel" has_line \
  "PASS  a name lookup goes through the tunnel: ip.halvex.test answered by $HX_TUNNEL_DNS via $tun: 192.0.2.20"
check "... public address evidence" has_line \
  "PASS  the public address matches STATUS: $HX_GW_PUBLIC_ADDR seen by $HALVEX_PUBLIC_IP_URL, as STATUS reports"
check "... MTU evidence: the interface's, as the control plane gave it" has_line \
  "PASS  the tunnel's MTU fits the path: MTU 1420 on $tun, the control plane's"
cli doctor --json
check "doctor --json says pass" matching '^\{"pass":true,"checks":\[\{"id":"agent",'

# A resolver rewritten behind the agent's back, as a DHCP renewal would write it.
printf 'nameserver %s\n' "$HX_ISP_LAN_ADDR" >"$snap/rogue-resolv.conf"
chmod 644 "$snap/rogue-resolv.conf"
CLI_VIEW=$snap/rogue-resolv.conf cli doctor
check "doctor with a rewritten resolver fails (exit 1)" ran 1
check "... naming the rewrite" has_line \
  "${fail_prefix}the resolver uses only the tunnel's DNS: /etc/resolv.conf was rewritten by another program: nameserver $HX_ISP_LAN_ADDR (via $HX_CLIENT_IF)"
check "... and the lookup that would leave outside the tunnel" has_line \
  "${fail_prefix}a name lookup goes through the tunnel: the route to nameserver $HX_ISP_LAN_ADDR leads via $HX_CLIENT_IF, not into $tun"

# A route around the tunnel.
ip -n "$HX_NS_CLIENT" route add 192.0.2.0/24 via "$HX_ISP_LAN_ADDR"
cli doctor
check "doctor with a route around the tunnel fails (exit 1)" ran 1
check "... naming the route" has_line \
  "${fail_prefix}IPv4 goes only into the tunnel: 192.0.2.0/24 via $HX_ISP_LAN_ADDR dev $HX_CLIENT_IF leads around the tunnel"
check "... and the echo service sees the ISP's address" has_line \
  "${fail_prefix}the public address matches STATUS: $HX_ISP_PUBLIC_ADDR seen by $HALVEX_PUBLIC_IP_URL, STATUS reports $HX_GW_PUBLIC_ADDR"
ip -n "$HX_NS_CLIENT" route del 192.0.2.0/24 via "$HX_ISP_LAN_ADDR"

# IPv6 back on outside the tunnel: whatever blocks it is undone (the switch,
# and a firewall table of ours should the agent block IPv6 that way).
for t in $(ip netns exec "$HX_NS_CLIENT" nft list tables 2>/dev/null | awk '$3 ~ /halvex/ && $3 ~ /ipv6/ { print $2 " " $3 }' | tr ' ' ':'); do
  ip netns exec "$HX_NS_CLIENT" nft delete table "${t%%:*}" "${t#*:}"
done
cx sh -c "echo 0 >/proc/sys/net/ipv6/conf/$HX_CLIENT_IF/disable_ipv6"
ipv6_back() { ip -n "$HX_NS_CLIENT" -6 route show default | grep "dev $HX_CLIENT_IF" >/dev/null; }
check "the router's advertisement brings a default route back" poll 20 ipv6_back
cli doctor
check "doctor with IPv6 on outside the tunnel fails (exit 1)" ran 1
check "... naming the interface" has_line \
  "${fail_prefix}IPv6 cannot leave outside the tunnel: $HX_CLIENT_IF: IPv6 is on and a datagram to 2001:db8:ffff::1 left through it"
# A firewall that refuses IPv6 outside the tunnel blocks it as well as the switch.
nft_client() { ip netns exec "$HX_NS_CLIENT" nft "$@"; }
nft_client add table inet cli_test_v6block
nft_client add chain inet cli_test_v6block out '{ type filter hook output priority 0; policy accept; }'
nft_client add rule inet cli_test_v6block out meta nfproto ipv6 oifname "$HX_CLIENT_IF" drop
# The advertised default route comes and goes with the router's advertisements;
# with none, the doctor would pass for want of a route, not for the firewall.
check "the advertised default route is there" poll 20 ipv6_back
cli doctor
check "doctor accepts a firewall block of IPv6 instead of the switch" has_line \
  "PASS  IPv6 cannot leave outside the tunnel: 2001:db8:ffff::1 via $tun; $HX_CLIENT_IF: IPv6 blocked by a firewall (Operation not permitted)"
nft_client delete table inet cli_test_v6block
# Connecting again puts the agent's own block back, whichever it is.
cli connect
check "connect while connected reconnects" ran 0
cli doctor
check "doctor passes again once the leaks are gone" ran 0

# ---------------------------------------------------------------- location, disconnect
# On a terminal, connect and a reconnecting location show a spinner with the
# elapsed seconds, then clear it.
cx setpriv --reuid="$cli_uid" --regid="$cli_gid" --clear-groups env -i PATH=/usr/bin:/bin TERM=dumb \
  HALVEX_SOCKET="$HALVEX_SOCKET" HALVEX_PUBLIC_IP_URL="$HALVEX_PUBLIC_IP_URL" \
  script -qec "$cli_bin location US" /dev/null </dev/null >"$snap/tty.out" 2>&1
rc=$?
out=$(tr -d '\r' <"$snap/tty.out" | sed 's/\x1b\[K//g')
check "location to another place while connected reconnects (exit 0)" ran 0
check "... with a spinner and the seconds on a terminal" grep -qE '[|/\\-] Reconnecting to US\.\.\. [0-9]+ s' <<<"$out"
check "... then the new place" matching "Connected to US, New York, public IP $HX_GW_PUBLIC_ADDR\.$"
cli status --json
check "STATUS is in the new location" matching '"state":"CONNECTED","connected":true,"location":"US","gatewayId":"gw-us-nyc-1"'
cli locations
check "locations marks the new one" has_line "* US  United States  New York"
cli disconnect
check "disconnect: exit 0" ran 0 "Disconnected." ""
cli status
check "status after disconnect" ran 0 $'Status:     Not connected\nLocation:   US\nLock-down:  off\nResume:     on\nLAN:        not shared\nAgent:      halvex-vpn 0.2.0' ""
check_restored before "after the command line's session"

agent_signal TERM
check "the agent stops" agent_wait_exit 15
cli status --json
check "status --json without an agent: exit 3, nothing on standard output" ran 3 "" "$not_running"
