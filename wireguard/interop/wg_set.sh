#!/usr/bin/env bash
# Run-time reconfiguration through the configuration socket, with a live
# tunnel to a peer:
#   wg_set.sh --ours IMPL --peer IMPL
# Side a runs IMPL under test, side b the peer. Each change made with `wg` on
# side a must show in `wg show` and in what the tunnel then does.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/checks.sh"

usage() { echo "usage: $0 --ours IMPL --peer IMPL" >&2; exit 2; }

impl_a="" impl_b=""
while [ $# -gt 0 ]; do
  case $1 in
    --ours) impl_a=${2:-}; shift 2 ;;
    --peer) impl_b=${2:-}; shift 2 ;;
    *) usage ;;
  esac
done
[ -n "$impl_a" ] && [ -n "$impl_b" ] || usage

wg_a() { hx_wg a "$@" || hx_fail "wg $* (side a)"; }
show_a() { wg_a show "${HX_IF[a]}" "$@"; }
sorted_peers() { sort <<<"$1" | paste -sd' ' -; }
# The value column of side a's line for peer PUB in `wg show <if> FIELD`.
peer_value() { awk -v k="$2" -F'\t' '$1 == k { print $2 }' <<<"$(show_a "$1")"; }
no_ping() {
  ! hx_ping "$1" "$2" "${3:-4}" || hx_fail "ping from side $1 to side $2 (IPv${3:-4}) got through: $4"
}

pub_b="" pub_c=""

check_allowed_ips() {
  hx_log "allowed-ips: replace, move between peers, longest prefix"
  wg_a set "${HX_IF[a]}" peer "$pub_b" allowed-ips 10.99.0.3/32
  hx_expect "allowed IPs after replacing them" 10.99.0.3/32 "$(peer_value allowed-ips "$pub_b")"
  no_ping a b 4 "side a has no route to the peer's address any more"
  no_ping b a 4 "side a must drop packets from a source outside the peer's allowed IPs"

  wg_a set "${HX_IF[a]}" peer "$pub_b" allowed-ips "10.99.0.2/32,${HX_TUN6[b]}/128"
  hx_expect "allowed IPs after restoring them" "10.99.0.2/32 ${HX_TUN6[b]}/128" \
    "$(hx_sorted_list "$(peer_value allowed-ips "$pub_b")")"
  hx_wait_ping a b 5
  hx_wait_ping b a 5
  hx_wait_ping a b 5 6

  # A prefix set on another peer leaves the first one.
  wg_a set "${HX_IF[a]}" peer "$pub_c" allowed-ips 10.99.0.2/32
  hx_expect "allowed IPs left to b after c took 10.99.0.2/32" "${HX_TUN6[b]}/128" "$(peer_value allowed-ips "$pub_b")"
  no_ping a b 4 "10.99.0.2 now routes to peer c, which has no endpoint"
  # The longest prefix wins: /32 on b, the /24 around it on c.
  wg_a set "${HX_IF[a]}" peer "$pub_c" allowed-ips 10.99.0.0/24 peer "$pub_b" allowed-ips "10.99.0.2/32,${HX_TUN6[b]}/128"
  hx_expect "allowed IPs of c" 10.99.0.0/24 "$(peer_value allowed-ips "$pub_c")"
  hx_wait_ping a b 5
  hx_wait_ping b a 5
}

received_by_b_at_least() {
  local rx
  read -r rx _ <<<"$(hx_transfer b)"
  [ "$rx" -ge "$1" ]
}

check_persistent_keepalive() {
  hx_log "persistent-keepalive: set, keepalives arrive, off"
  local rx0
  wg_a set "${HX_IF[a]}" peer "$pub_b" persistent-keepalive 1
  hx_expect "persistent keepalive" 1 "$(peer_value persistent-keepalive "$pub_b")"
  read -r rx0 _ <<<"$(hx_transfer b)"
  # Three empty 32-byte packets at least, with no traffic in the tunnel.
  hx_wait 15 "keepalives from side a to reach side b" received_by_b_at_least $((rx0 + 96))
  wg_a set "${HX_IF[a]}" peer "$pub_b" persistent-keepalive off
  hx_expect "persistent keepalive after turning it off" off "$(peer_value persistent-keepalive "$pub_b")"
}

# SIDE moves to PORT; the other side must follow its endpoint to the new port
# from the first authenticated packet.
check_roaming() {
  local side=$1 port=$2 other
  other=$(hx_other "$side")
  hx_log "listen-port: side $side moves to $port, side $other follows"
  hx_wg "$side" set "${HX_IF[$side]}" listen-port "$port" || hx_fail "wg set listen-port on side $side"
  HX_PORT[$side]=$port
  hx_expect "listen port of side $side" "$port" "$(hx_wg "$side" show "${HX_IF[$side]}" listen-port)"
  hx_wait_ping "$side" "$other" 10
  local ep
  ep=$(hx_wg "$other" show "${HX_IF[$other]}" endpoints | awk -F'\t' -v k="$(hx_pub "$side")" '$1 == k { print $2 }')
  hx_expect "endpoint side $other learned for side $side" "$(hx_endpoint "$side")" "$ep"
  hx_wait_ping "$other" "$side" 5
}

check_fwmark() {
  hx_log "fwmark: set and clear"
  wg_a set "${HX_IF[a]}" fwmark 0x1234
  hx_expect "fwmark" 0x1234 "$(show_a fwmark)"
  hx_wait_ping a b 5
  wg_a set "${HX_IF[a]}" fwmark 0
  hx_expect "fwmark after clearing it" off "$(show_a fwmark)"
}

check_remove_and_readd() {
  hx_log "peer remove, then add again"
  wg_a set "${HX_IF[a]}" peer "$pub_b" remove
  hx_expect "peers after removing b" "$pub_c" "$(show_a peers)"
  no_ping a b 4 "peer b was removed"
  wg_a set "${HX_IF[a]}" peer "$pub_b" endpoint "$(hx_endpoint b)" allowed-ips "10.99.0.2/32,${HX_TUN6[b]}/128"
  hx_wait_ping a b 10
  hx_expect "peers after adding b again" "$(sorted_peers "$pub_b"$'\n'"$pub_c")" "$(sorted_peers "$(show_a peers)")"
}

# setconf replaces the whole configuration (peers included), addconf adds.
check_setconf() {
  hx_log "setconf replaces peers, addconf adds"
  local conf=$HX_TMP/a.conf
  cat >"$conf" <<EOF
[Interface]
PrivateKey = $(cat "${HX_PRIV[a]}")
ListenPort = ${HX_PORT[a]}

[Peer]
PublicKey = $pub_b
AllowedIPs = 10.99.0.2/32, ${HX_TUN6[b]}/128
Endpoint = $(hx_endpoint b)
EOF
  wg_a setconf "${HX_IF[a]}" "$conf"
  hx_expect "peers after setconf" "$pub_b" "$(show_a peers)"
  hx_wait_ping a b 10
  printf '[Peer]\nPublicKey = %s\nAllowedIPs = 10.99.0.0/24\n' "$pub_c" >"$HX_TMP/c.conf"
  wg_a addconf "${HX_IF[a]}" "$HX_TMP/c.conf"
  hx_expect "peers after addconf" "$(sorted_peers "$pub_b"$'\n'"$pub_c")" "$(sorted_peers "$(show_a peers)")"
  hx_wait_ping a b 5
}

# uapi REQUEST: the raw answer of side a's configuration socket.
uapi() {
  printf '%b' "$1" | timeout 10 python3 "$HX_HERE/uapi.py" "$HX_SOCK_DIR/${HX_IF[a]}.sock" ||
    hx_fail "configuration socket of side a did not answer [$1]"
}

# Requests `wg` would never send get an errno and change nothing.
check_bad_requests() {
  hx_log "bad requests on the raw socket: errno, nothing changed"
  local before after req answer
  before=$(wg_a showconf "${HX_IF[a]}" | hx_norm_conf)
  for req in 'set=1\nlisten_port=notaport\n\n' \
             'set=1\nfrobnicate=1\n\n' \
             'set=1\npublic_key=zz\n\n' \
             "set=1\npublic_key=$(base64 -d <<<"$pub_b" | od -An -tx1 | tr -d ' \n')\nallowed_ip=10.99.0.300/32\n\n" \
             "set=1\npublic_key=$(base64 -d <<<"$pub_b" | od -An -tx1 | tr -d ' \n')\npersistent_keepalive_interval=70000\n\n"; do
    answer=$(uapi "$req")
    [[ $answer =~ ^errno=-?[1-9][0-9]*$ ]] || hx_fail "request [$req] answered [$answer], expected a non-zero errno"
  done
  after=$(wg_a showconf "${HX_IF[a]}" | hx_norm_conf)
  hx_expect "configuration after bad requests" "$before" "$after"
  answer=$(uapi 'get=1\n\n')
  grep -qx protocol_version=1 <<<"$answer" || hx_fail "get answer lacks protocol_version=1: [$answer]"
  [ "$(tail -n 1 <<<"$answer")" = errno=0 ] || hx_fail "get answer does not end in errno=0: [$answer]"
  hx_wait_ping a b 5
}

hx_require
hx_require_impls "$impl_a" "$impl_b"
hx_init hxi
hx_net_up
hx_keys
hx_start a "$impl_a"
hx_start b "$impl_b"
hx_configure a endpoint
hx_configure b endpoint
pub_b=$(hx_pub b)
pub_c=$(wg genkey | wg pubkey)
hx_log "ours a=$(basename "$impl_a"), peer b=$(basename "$impl_b")"
hx_wait_ping a b 15

check_allowed_ips
check_persistent_keepalive
check_roaming a 51830
check_roaming b 51831
check_fwmark
check_remove_and_readd
check_setconf
check_bad_requests
echo "PASS"
