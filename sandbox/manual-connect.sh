#!/usr/bin/env bash
# Brings a WireGuard tunnel up in the sandbox's client by hand, the way a careful
# admin would with wireguard-go, wg and ip: the same steps the agent takes (peer
# from the control plane, tunnel device, address, gateway host route, the four
# half-space routes, DNS and IPv6 switched over, wait for the first handshake).
# The timed part runs from the peer request to the observed handshake; it is the
# baseline for the agent's connect time.
#
#   manual-connect.sh up [LOCATION]    prints "connected in N ms"
#   manual-connect.sh down             puts the client back as it was
#   manual-connect.sh time [RUNS]      RUNS (5) cycles of up and down; prints each and the median
#
# Environment: the world's variables (world.sh env-path), and
#   HX_MANUAL_WAIT_S   handshake wait in seconds (12)
#   HX_MANUAL_POLL_S   handshake poll interval in seconds (0.02)
set -euo pipefail
shopt -s inherit_errexit

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
env_file=$("$here/world.sh" env-path)
[ -f "$env_file" ] || {
  echo "manual-connect: the world is not up ($env_file missing)" >&2
  exit 1
}
set -a
# shellcheck disable=SC1090
. "$env_file"
set +a

dir=$HX_STATE_DIR/manual
wait_s=${HX_MANUAL_WAIT_S:-12}
poll_s=${HX_MANUAL_POLL_S:-0.02}
ifname=$HX_MANUAL_IF
sock=/var/run/wireguard/$ifname.sock

cx() { ip netns exec "$HX_NS_CLIENT" "$@"; }
log() { echo "manual-connect: $*" >&2; }
now_ms() { echo $((${EPOCHREALTIME/./} / 1000)); }
start_time_of() { sed -E 's/^.*\) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f20; }

# One string member of our control plane's compact answer.
member() { sed -n "s/.*\"$1\":\"\\([^\"]*\\)\".*/\\1/p" <<<"$2"; }

cmd_down() {
  local pid start i
  if [ -f "$dir/wg.pid" ]; then
    read -r pid start <"$dir/wg.pid" || true
    if [ -n "${pid:-}" ] && [ "$(start_time_of "$pid")" = "$start" ]; then
      kill -TERM "$pid" 2>/dev/null || true
      for ((i = 0; i < 100; i++)); do
        [ "$(start_time_of "$pid")" = "$start" ] || break
        [ "$(sed -E 's/^.*\) //' "/proc/$pid/stat" 2>/dev/null | cut -d' ' -f1)" = Z ] && break
        [ "$i" -eq 60 ] && kill -KILL "$pid" 2>/dev/null
        sleep 0.05
      done
    fi
    rm -f "$dir/wg.pid"
  fi
  # The interface, its address and the routes through it went with the device.
  cx ip link del "$ifname" 2>/dev/null || true
  rm -f "$sock"
  if [ -f "$dir/endpoint-ip" ]; then
    cx ip route del "$(cat "$dir/endpoint-ip")/32" 2>/dev/null || true
    rm -f "$dir/endpoint-ip"
  fi
  if [ -f "$dir/resolv.conf" ]; then
    # In place: the file is bind-mounted into the client's processes.
    cat "$dir/resolv.conf" >"$HX_CLIENT_RESOLV"
    rm -f "$dir/resolv.conf"
  fi
  if [ -f "$dir/disable_ipv6" ]; then
    cx sysctl -qw "net.ipv6.conf.$HX_CLIENT_IF.disable_ipv6=$(cat "$dir/disable_ipv6")"
    rm -f "$dir/disable_ipv6"
  fi
}

cmd_up() {
  local location=${1:-BR}
  mkdir -p "$dir"
  if [ ! -f "$dir/client.key" ]; then
    (umask 077 && wg genkey >"$dir/client.key")
  fi
  local pub
  pub=$(wg pubkey <"$dir/client.key")
  if [ -f "$dir/wg.pid" ] || [ -S "$sock" ]; then
    log "a by-hand tunnel is already up; run down first"
    return 1
  fi

  local t0 answer address endpoint gwkey dns mtu host port old_gw old_dev
  t0=$(now_ms)
  answer=$(cx curl -sS --max-time 20 -X POST -H "Authorization: Bearer $HX_ACCESS_CODE" \
    -H "Content-Type: application/json" --data "{\"location\":\"$location\",\"publicKey\":\"$pub\"}" \
    -w '\n%{http_code}' "$HX_CONTROLPLANE_URL/api/v1/peers") || {
    log "control plane unreachable"
    return 1
  }
  if [ "${answer##*$'\n'}" != 200 ]; then
    log "control plane answered ${answer##*$'\n'}: ${answer%$'\n'*}"
    return 1
  fi
  answer=${answer%$'\n'*}
  address=$(member address "$answer")
  endpoint=$(member endpoint "$answer")
  gwkey=$(member publicKey "$answer")
  dns=$(sed -n 's/.*"dns":\["\([^"]*\)".*/\1/p' <<<"$answer")
  mtu=$(sed -n 's/.*"mtu":\([0-9]*\).*/\1/p' <<<"$answer")
  host=${endpoint%:*}
  port=${endpoint##*:}
  if ! [[ $host =~ ^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$ ]]; then
    host=$(cx getent ahostsv4 "$host" | awk 'NR == 1 { print $1 }')
    [ -n "$host" ] || {
      log "cannot resolve ${endpoint%:*}"
      return 1
    }
  fi

  trap 'log "failed; undoing"; cmd_down' ERR
  setsid ip netns exec "$HX_NS_CLIENT" wireguard-go -f "$ifname" >>"$dir/wireguard-go.log" 2>&1 </dev/null &
  echo "$! $(start_time_of $!)" >"$dir/wg.pid"
  local i
  for ((i = 0; i < 400; i++)); do
    [ -S "$sock" ] && cx ip link show "$ifname" >/dev/null 2>&1 && break
    sleep 0.01
  done
  [ -S "$sock" ] || {
    log "wireguard-go did not start"
    false
  }
  cx wg set "$ifname" private-key "$dir/client.key" \
    peer "$gwkey" endpoint "$host:$port" persistent-keepalive 25 allowed-ips 0.0.0.0/0,::/0
  cx ip addr add "$address" dev "$ifname"
  cx ip link set "$ifname" mtu "$mtu" up

  # Keep the gateway reachable through the old network, then take everything else.
  read -r old_gw old_dev < <(cx ip -4 route show default | sed -n 's/^default via \([^ ]*\) dev \([^ ]*\).*/\1 \2/p')
  cx ip route replace "$host/32" via "$old_gw" dev "$old_dev"
  echo "$host" >"$dir/endpoint-ip"
  cx ip route add 0.0.0.0/1 dev "$ifname"
  cx ip route add 128.0.0.0/1 dev "$ifname"
  cx ip -6 route add ::/1 dev "$ifname" 2>/dev/null || log "ipv6 route ::/1 not installed"
  cx ip -6 route add 8000::/1 dev "$ifname" 2>/dev/null || log "ipv6 route 8000::/1 not installed"

  cp "$HX_CLIENT_RESOLV" "$dir/resolv.conf"
  printf 'nameserver %s\n' "$dns" >"$HX_CLIENT_RESOLV"
  cx cat "/proc/sys/net/ipv6/conf/$HX_CLIENT_IF/disable_ipv6" >"$dir/disable_ipv6"
  cx sysctl -qw "net.ipv6.conf.$HX_CLIENT_IF.disable_ipv6=1"

  local deadline hs=0 t1
  t1=$(now_ms)
  deadline=$((t1 + wait_s * 1000))
  while [ "$(now_ms)" -lt "$deadline" ]; do
    hs=$(cx wg show "$ifname" latest-handshakes | awk '{print $2}')
    [ "${hs:-0}" != 0 ] && break
    sleep "$poll_s"
  done
  if [ "${hs:-0}" = 0 ]; then
    log "no handshake with the gateway within ${wait_s}s"
    false
  fi
  trap - ERR
  local t2
  t2=$(now_ms)
  echo "connected in $((t2 - t0)) ms (set-up $((t1 - t0)) ms, handshake wait $((t2 - t1)) ms; address $address, gateway $endpoint)"
}

median() {
  local sorted n
  mapfile -t sorted < <(printf '%s\n' "$@" | sort -n)
  n=${#sorted[@]}
  if ((n % 2)); then echo "${sorted[n / 2]}"; else echo $(((sorted[n / 2 - 1] + sorted[n / 2]) / 2)); fi
}

cmd_time() {
  local runs=${1:-5} i line ms times=() waits=()
  [[ $runs =~ ^[0-9]+$ ]] && [ "$runs" -ge 1 ] && [ "$runs" -le 100 ] || {
    log "RUNS must be 1 to 100"
    exit 2
  }
  for ((i = 1; i <= runs; i++)); do
    line=$(cmd_up)
    cmd_down
    ms=$(sed -n 's/^connected in \([0-9]*\) ms.*/\1/p' <<<"$line")
    echo "run $i: ${line%%;*})"
    times+=("$ms")
    waits+=("$(sed -n 's/.*handshake wait \([0-9]*\) ms.*/\1/p' <<<"$line")")
  done
  echo "median of $runs runs: $(median "${times[@]}") ms (handshake wait $(median "${waits[@]}") ms)"
}

case "${1:-}" in
  up) cmd_up "${2:-}" ;;
  down) cmd_down ;;
  time) cmd_time "${2:-5}" ;;
  *)
    sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
    ;;
esac
