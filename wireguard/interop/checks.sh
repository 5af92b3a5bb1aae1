# shellcheck shell=bash
# Assertions on what `wg show` / `wg showconf` print for one side, given what
# the harness configured. Sourced after lib.sh.

# Comma- or space-separated address lists in sorted order, so the comparison
# does not depend on the order an implementation walks its routing table in.
hx_sorted_list() { tr ', ' '\n' <<<"$1" | sed '/^$/d' | sort | paste -sd' ' -; }

# `wg showconf` text in a canonical form: each AllowedIPs list sorted, and the
# [Peer] sections sorted (implementations list peers in any order).
hx_norm_conf() {
  local line
  while IFS= read -r line; do
    if [[ $line == "AllowedIPs = "* ]]; then
      echo "AllowedIPs = $(hx_sorted_list "${line#AllowedIPs = }")"
    else
      echo "$line"
    fi
  done | awk 'BEGIN { RS = ""; ORS = "\n" } { gsub("\n", "\001"); print }' |
    { IFS= read -r iface; echo "$iface"; sort; } | tr '\001' '\n'
}

# hx_show SIDE FIELD: `wg show <if> FIELD`, failing the test when wg does.
hx_show() {
  hx_wg "$1" show "${HX_IF[$1]}" "$2" || hx_fail "wg show ${HX_IF[$1]} $2 (side $1)"
}

# hx_show_peer_field SIDE FIELD: the value column of a per-peer field for the
# one peer, after checking the line belongs to that peer.
hx_show_peer_field() {
  local side=$1 field=$2 peer out
  peer=$(hx_other "$side")
  out=$(hx_show "$side" "$field")
  [ "$(wc -l <<<"$out")" -eq 1 ] || hx_fail "wg show $field on side $side: expected one peer line, got [$out]"
  [ "${out%%$'\t'*}" = "$(hx_pub "$peer")" ] || hx_fail "wg show $field on side $side names another peer: [$out]"
  echo "${out#*$'\t'}"
}

# hx_check_show SIDE MIN_BYTES SINCE: every field `wg show` reads back over the
# configuration socket is what was set or what the traffic so far implies:
# the peer's endpoint (configured or learned), its allowed IPs, at least
# MIN_BYTES each way, a handshake no earlier than SINCE (unix seconds).
hx_check_show() {
  local side=$1 min_bytes=$2 since=$3 peer if
  peer=$(hx_other "$side")
  if=${HX_IF[$side]}
  hx_expect "public key of side $side" "$(hx_pub "$side")" "$(hx_show "$side" public-key)"
  hx_expect "private key of side $side" "$(cat "${HX_PRIV[$side]}")" "$(hx_show "$side" private-key)"
  hx_expect "listen port of side $side" "${HX_PORT[$side]}" "$(hx_show "$side" listen-port)"
  hx_expect "fwmark of side $side" off "$(hx_show "$side" fwmark)"
  hx_expect "peers of side $side" "$(hx_pub "$peer")" "$(hx_show "$side" peers)"
  hx_expect "endpoint side $side has for its peer" "$(hx_endpoint "$peer")" "$(hx_show_peer_field "$side" endpoints)"
  hx_expect "allowed IPs of side $side" "$(hx_sorted_list "${HX_TUN4[$peer]}/32 ${HX_TUN6[$peer]}/128")" \
    "$(hx_sorted_list "$(hx_show_peer_field "$side" allowed-ips)")"
  hx_expect "preshared key of side $side" "$(if [ -n "$HX_PSK" ]; then cat "$HX_PSK"; else echo '(none)'; fi)" \
    "$(hx_show_peer_field "$side" preshared-keys)"
  hx_expect "persistent keepalive of side $side" off "$(hx_show_peer_field "$side" persistent-keepalive)"

  local rx tx hs now
  read -r rx tx <<<"$(hx_show_peer_field "$side" transfer | tr '\t' ' ')"
  [[ $rx =~ ^[0-9]+$ && $tx =~ ^[0-9]+$ ]] || hx_fail "transfer counters of side $side: [$rx $tx]"
  [ "$rx" -ge "$min_bytes" ] || hx_fail "side $side received $rx bytes, expected at least $min_bytes"
  [ "$tx" -ge "$min_bytes" ] || hx_fail "side $side sent $tx bytes, expected at least $min_bytes"
  hs=$(hx_show_peer_field "$side" latest-handshakes)
  now=$(date +%s)
  # Wall-clock sanity only (whole seconds, a little slack for rounding).
  if [ "$hs" -lt $((since - 2)) ] || [ "$hs" -gt $((now + 2)) ]; then
    hx_fail "latest handshake of side $side is $hs, outside [$since, $now]"
  fi

  local pretty
  pretty=$(hx_wg "$side" show "$if") || hx_fail "wg show $if (side $side)"
  grep -q "^peer: $(hx_pub "$peer")\$" <<<"$pretty" || hx_fail "wg show $if lacks the peer line: $pretty"
  grep -q "latest handshake:" <<<"$pretty" || hx_fail "wg show $if lacks the latest handshake: $pretty"

  hx_check_showconf "$side"
  hx_log "side $side ($(basename "${HX_IMPL[$side]}")): wg show/showconf as configured; rx=$rx tx=$tx"
}

# `wg showconf` is exactly the configuration that was set, endpoint included.
hx_check_showconf() {
  local side=$1 peer expected actual
  peer=$(hx_other "$side")
  expected="[Interface]
ListenPort = ${HX_PORT[$side]}
PrivateKey = $(cat "${HX_PRIV[$side]}")

[Peer]
PublicKey = $(hx_pub "$peer")"
  [ -n "$HX_PSK" ] && expected+=$'\n'"PresharedKey = $(cat "$HX_PSK")"
  expected+=$'\n'"AllowedIPs = ${HX_TUN4[$peer]}/32, ${HX_TUN6[$peer]}/128"
  expected+=$'\n'"Endpoint = $(hx_endpoint "$peer")"
  actual=$(hx_wg "$side" showconf "${HX_IF[$side]}") || hx_fail "wg showconf on side $side"
  hx_expect "wg showconf on side $side" "$(hx_norm_conf <<<"$expected")" "$(hx_norm_conf <<<"$actual")"
}

# hx_check_clean_stop SIDE: SIGTERM makes the daemon exit by itself within 5 s,
# removing its configuration socket and its interface.
hx_check_clean_stop() {
  local side=$1 pid=${HX_PID[$1]} name
  name=$(basename "${HX_IMPL[$side]}")
  kill -TERM "$pid"
  hx_wait 5 "$name on side $side to exit after SIGTERM" hx_pid_gone "$pid"
  HX_PID[$side]=""
  [ ! -e "$HX_SOCK_DIR/${HX_IF[$side]}.sock" ] || hx_fail "$name left its configuration socket behind"
  ! ip -n "${HX_NS[$side]}" link show "${HX_IF[$side]}" >/dev/null 2>&1 ||
    hx_fail "$name left interface ${HX_IF[$side]} behind"
  hx_log "side $side ($name): clean stop on SIGTERM"
}
