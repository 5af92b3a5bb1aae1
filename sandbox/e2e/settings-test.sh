#!/usr/bin/env bash
# End to end: the two settings through the real agent. GET_SETTINGS and
# SET_SETTINGS answer; bad values are refused and leave config.json as it was;
# the lock-down table comes and goes with the setting at once while connected
# (the tunnel untouched) and waits for a connection while not connected; both
# settings are kept across a restart; the command line's words and exit
# statuses for them.
#
#   settings-test.sh AGENT_PROGRAM CONTROLPLANE_PROGRAM
set -uo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "$0")/lib.sh"
e2e_init "$@"
# shellcheck source-path=SCRIPTDIR source=selfheal-lib.sh
. "$(dirname "$0")/selfheal-lib.sh"

snapshot before
client_ruleset >"$snap/before.nft"
cfg=$HALVEX_SUPPORT_DIR/config.json
cp "$cfg" "$snap/config.orig"
cli() { root_cli "$@"; }
ran() {
  eq "$rc" "$1" || { echo "     out: $out"; echo "     err: $err"; return 1; }
  [ "$#" -lt 2 ] || eq "$out" "$2" || return 1
  [ "$#" -lt 3 ] || eq "$err" "$3"
}
has_line() { grep -qxF -- "$1" <<<"$out" || { echo "     no line '$1' in:"; printf '     %s\n' "$out"; return 1; }; }
# The ISP's router, straight over the LAN: only the lock-down table stops it
# while connected (the tunnel's routes leave the LAN itself alone).
router_reached() { cx ping -c 1 -W 1 "$HX_ISP_LAN_ADDR" >/dev/null 2>&1; }

must "the agent starts and answers on its socket" agent_start
check "GET_SETTINGS: lock-down off, resume on" eq "$(settings)" '{"type":"SETTINGS","lockdown":false,"resume":true,"lan":false}'
for bad in '"lockdown":"on"' '"lockdown":1' '"resume":[]' '"lockdown":true,"resume":"no"'; do
  check "SET_SETTINGS with {$bad} is refused" \
    matches "$(set_settings "$bad")" '^\{"type":"ERROR","error":"invalid value for (lockdown|resume): true or false expected"\}$'
done
check "... nothing changed" eq "$(settings)" '{"type":"SETTINGS","lockdown":false,"resume":true,"lan":false}'
check "... config.json as it was" same_file "$snap/config.orig" "$cfg"
check "... no lock-down table" no_lockdown

# ---------------------------------------------------------------- not connected
check "lock-down switched on while not connected" \
  eq "$(set_settings '"lockdown":true')" '{"type":"SETTINGS","lockdown":true,"resume":true,"lan":false}'
check "... kept in config.json beside the installer's members" \
  matches "$(cat "$cfg")" '^\{"controlPlaneUrl":"[^"]+","accessCode":"[^"]+","defaultLocation":"BR","lockdown":true,"resume":true,"lan":false\}$'
check "... no table before a connection is wanted" no_lockdown
must "CONNECT succeeds" eq "$(req '{"type":"CONNECT"}' 40)" '{"type":"CONNECT_RESULT","success":true}'
check "the table comes with the connection" has_lockdown
check "... and stops what goes around the tunnel" test ! "$(router_reached && echo reached)"

# ---------------------------------------------------------------- connected
tun=$(tunnel_if)
downs=$(log_count 'tunnel down')
check "lock-down switched off while connected" \
  eq "$(set_settings '"lockdown":false')" '{"type":"SETTINGS","lockdown":false,"resume":true,"lan":false}'
check "... the table goes at once" no_lockdown
check "... the firewall as before but for the IPv6 block" same_ruleset_but_ipv6_block before
check "... the LAN is reached again" router_reached
check "lock-down switched on while connected" \
  eq "$(set_settings '"lockdown":true')" '{"type":"SETTINGS","lockdown":true,"resume":true,"lan":false}'
check "... the table is there at once" has_lockdown
check "... the LAN is blocked again" test ! "$(router_reached && echo reached)"
check "the tunnel stayed up throughout: CONNECTED" eq "$(field state "$(status)")" CONNECTED
check "... on the same interface" eq "$(tunnel_if)" "$tun"
check "... never taken down" eq "$(log_count 'tunnel down')" "$downs"
check "... and carries the traffic" through_tunnel

# ---------------------------------------------------------------- the command line
cli lockdown off
check "halvex-vpn lockdown off: exit 0 and one line" ran 0 "Lock-down is off." ""
check "... the table goes" no_lockdown
cli resume off --json
check "halvex-vpn resume off --json: the agent's answer" ran 0 '{"type":"SETTINGS","lockdown":false,"resume":false,"lan":false}' ""
cli lockdown maybe
check "halvex-vpn lockdown maybe: exit 2 with the usage" ran 2 ""
check "... saying what it takes" matches "$err" '^halvex-vpn: lockdown takes on or off'
cli lockdown on
check "halvex-vpn lockdown on: exit 0 and one line" \
  ran 0 "Lock-down is on: while you want the tunnel, nothing leaves outside it." ""
check "... the table is there" has_lockdown
cli status
check "halvex-vpn status shows both settings" has_line "Lock-down:  on"
check "... resume too" has_line "Resume:     off"
cli status --json
# The block stands while lock-down holds, connected too: "blocking" comes
# after the specified members, then "lan", the tunnel's MTU after them.
check "halvex-vpn status --json carries both" matches "$out" '^\{"type":"STATUS","state":"CONNECTED",.*,"version":"[^"]+","lockdown":true,"resume":false,"blocking":true,"lan":false,"mtu":[0-9]+(,"mtuReason":"[^"]+")?\}$'
cli connect XX
check "halvex-vpn connect XX: refused before it reaches the agent (exit 1)" \
  ran 1 "" 'Unknown location "XX". Choose one of: BR, US, DE.'
cli location br
check "halvex-vpn location br: a near miss is named (exit 1)" ran 1 "" 'Unknown location "br". Did you mean BR?'
check "... the tunnel is untouched" eq "$(field state "$(status)")" CONNECTED
check "... and the location too" eq "$(field location "$(status)")" BR

completion=$(dirname "$0")/../../desktop-agent/cmd/halvex-vpn/completion/halvex-vpn.bash
complete_words() {
  # shellcheck disable=SC2016 # expanded by the inner shell
  bash -c '. "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _halvex_vpn; echo "${COMPREPLY[*]}"' _ "$completion" "$@"
}
check "bash completion offers the new verbs" eq "$(complete_words halvex-vpn lo)" "locations location lockdown"
check "... on and off after lockdown" eq "$(complete_words halvex-vpn lockdown "")" "on off"
check "... and after resume" eq "$(complete_words halvex-vpn resume o)" "on off"

# ---------------------------------------------------------------- a restart
agent_signal TERM
check "SIGTERM ends the agent" agent_wait_exit 30
check "... the block stays: the tunnel is still wanted" has_lockdown
must "the agent starts again" agent_start
check "both settings are kept across the restart" eq "$(settings)" '{"type":"SETTINGS","lockdown":true,"resume":false,"lan":false}'
check "... with resume off nothing reconnects" eq "$(field state "$(status)")" READY
check "... and the block holds until the user decides" has_lockdown
cli lockdown off
check "switching lock-down off removes the block at once" no_lockdown
check "DISCONNECT succeeds" eq "$(req '{"type":"DISCONNECT"}' 30)" '{"type":"DISCONNECT_RESULT","success":true}'
check "the firewall is as before" same_ruleset before
check_restored before "after the settings' session"
