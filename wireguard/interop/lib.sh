# shellcheck shell=bash
# Two network namespaces joined by a veth pair, a WireGuard daemon in each
# (wireguard-go or halvex-wg: same command line), configured with `wg` through
# their configuration sockets. Sourced by the interop tests and the benchmark.
#
# Sides are called "a" and "b". After hx_init:
#   HX_NS[side]  namespace name        HX_IF[side]  WireGuard interface name
#   HX_UL4/6     underlay (veth) addr  HX_TUN4/6    tunnel address
#   HX_PORT      listen port           HX_PUB/HX_PRIV  key files (after hx_keys)
# Everything is torn down on exit, whatever the exit path.

HX_SKIP=77                       # ctest SKIP_RETURN_CODE
HX_WG_GO=${HX_WG_GO:-wireguard-go}
HX_WG_TIMEOUT=10                 # seconds for one `wg` call against a socket
HX_SOCK_DIR=/var/run/wireguard

declare -A HX_NS HX_IF HX_VETH HX_UL4 HX_UL6 HX_TUN4 HX_TUN6 HX_PORT HX_PID HX_IMPL HX_PRIV HX_PUB
HX_TMP=""
HX_PSK=""
HX_UNDERLAY=v4

hx_log() { printf '[%(%T)T] %s\n' -1 "$*" >&2; }
hx_fail() { hx_log "FAIL: $*"; exit 1; }
hx_skip() { echo "SKIP: $*"; exit "$HX_SKIP"; }

# hx_expect WHAT EXPECTED ACTUAL
hx_expect() {
  [ "$2" = "$3" ] && return 0
  hx_fail "$1: expected [$2], got [$3]"
}

hx_other() { [ "$1" = a ] && echo b || echo a; }

# Skips (exit 77) when this machine cannot run the namespaces or the peers.
hx_require() {
  [ "$(id -u)" -eq 0 ] || hx_skip "needs root (network namespaces, TUN devices)"
  [ -c /dev/net/tun ] || hx_skip "/dev/net/tun is missing"
  command -v "$HX_WG_GO" >/dev/null || hx_skip "wireguard-go is not installed (package wireguard-go)"
  local tool
  for tool in ip wg timeout python3 ping "$@"; do
    command -v "$tool" >/dev/null || hx_skip "$tool is not installed"
  done
  ip netns add "hxprobe-$$" 2>/dev/null || hx_skip "cannot create network namespaces here"
  ip netns del "hxprobe-$$"
}

# hx_require_impls IMPL...: each implementation to run must be there; a
# missing engine binary is a build fault, not a reason to skip.
hx_require_impls() {
  local impl
  for impl in "$@"; do
    command -v "$impl" >/dev/null || hx_fail "WireGuard implementation not found or not executable: $impl"
  done
}

# hx_init PREFIX: names every object after PREFIX and this shell's pid, so runs
# never collide, and arms the cleanup.
hx_init() {
  local prefix=$1 side n
  hx_reap_stale "$prefix"
  HX_TMP=$(mktemp -d "/tmp/${prefix}-$$.XXXXXX")
  trap hx_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  n=1
  for side in a b; do
    HX_NS[$side]="${prefix}-$$-${side}"
    HX_IF[$side]="${prefix}$$${side}"          # IFNAMSIZ: at most 15 characters
    HX_VETH[$side]="${prefix}v$$${side}"
    HX_UL4[$side]="192.0.2.${n}"
    HX_UL6[$side]="2001:db8:1::${n}"
    HX_TUN4[$side]="10.99.0.${n}"
    HX_TUN6[$side]="2001:db8:99::${n}"
    HX_PORT[$side]=$((51819 + n))
    HX_PID[$side]=""
    n=$((n + 1))
  done
}

# Removes what an earlier run with this prefix left behind when it was killed
# before its trap could run (its pid is gone). Live runs are left alone.
hx_reap_stale() {
  local prefix=$1 ns pid
  for ns in $(ip netns list 2>/dev/null | awk '{print $1}' | grep -E "^${prefix}-[0-9]+-[ab]$" || true); do
    pid=${ns#"${prefix}"-}
    pid=${pid%-*}
    kill -0 "$pid" 2>/dev/null && continue
    hx_log "removing stale namespace $ns"
    hx_ns_kill_all "$ns"
    ip netns del "$ns" 2>/dev/null || true
    rm -f "$HX_SOCK_DIR/${prefix}${pid}a.sock" "$HX_SOCK_DIR/${prefix}${pid}b.sock"
  done
}

hx_ns_kill_all() {
  local ns=$1 pids
  pids=$(ip netns pids "$ns" 2>/dev/null || true)
  [ -n "$pids" ] || return 0
  # shellcheck disable=SC2086
  kill -KILL $pids 2>/dev/null || true
}

hx_cleanup() {
  local rc=$? side
  trap - EXIT INT TERM
  set +e
  if [ "$rc" -ne 0 ] && [ "$rc" -ne "$HX_SKIP" ] && [ -n "$HX_TMP" ]; then
    hx_dump_logs
  fi
  for side in a b; do
    [ -n "${HX_NS[$side]:-}" ] || continue
    hx_stop "$side" 2>/dev/null
    hx_ns_kill_all "${HX_NS[$side]}"
    ip netns del "${HX_NS[$side]}" 2>/dev/null
    rm -f "$HX_SOCK_DIR/${HX_IF[$side]}.sock"
  done
  [ -n "$HX_TMP" ] && rm -rf "$HX_TMP"
  exit "$rc"
}

hx_dump_logs() {
  local f
  for f in "$HX_TMP"/*.log; do
    [ -s "$f" ] || continue
    echo "---- ${f##*/} (last 40 lines) ----" >&2
    tail -n 40 "$f" >&2
  done
}

# hx_wait SECONDS WHAT CMD...: runs CMD every 0.1 s until it succeeds; fails
# the test with WHAT once SECONDS have passed. CMD's stdout is dropped, its
# stderr is not (so a hx_fail inside it is seen).
hx_wait() {
  local secs=$1 what=$2
  shift 2
  local deadline=$((SECONDS + secs)) tries=0
  until "$@" >/dev/null; do
    tries=$((tries + 1))
    if [ "$SECONDS" -ge "$deadline" ] || [ "$tries" -ge $((secs * 20 + 20)) ]; then
      hx_fail "timed out after ${secs}s waiting for: $what"
    fi
    sleep 0.1
  done
}

hx_in() { local side=$1; shift; ip netns exec "${HX_NS[$side]}" "$@"; }

hx_wg() { local side=$1; shift; timeout "$HX_WG_TIMEOUT" ip netns exec "${HX_NS[$side]}" wg "$@"; }

# Both namespaces, loopback up, one veth pair with IPv4 and IPv6 addresses.
# The veth ends are created inside the namespaces: the host's own network is
# never touched.
hx_net_up() {
  local side
  for side in a b; do
    ip netns add "${HX_NS[$side]}"
    ip -n "${HX_NS[$side]}" link set lo up
  done
  ip -n "${HX_NS[a]}" link add "${HX_VETH[a]}" type veth peer name "${HX_VETH[b]}" netns "${HX_NS[b]}"
  for side in a b; do
    ip -n "${HX_NS[$side]}" addr add "${HX_UL4[$side]}/24" dev "${HX_VETH[$side]}"
    ip -n "${HX_NS[$side]}" addr add "${HX_UL6[$side]}/64" dev "${HX_VETH[$side]}" nodad
    ip -n "${HX_NS[$side]}" link set "${HX_VETH[$side]}" up
  done
}

# Fresh key pair per side (and a preshared key with `hx_keys psk`).
hx_keys() {
  local side
  for side in a b; do
    HX_PRIV[$side]="$HX_TMP/$side.key"
    HX_PUB[$side]="$HX_TMP/$side.pub"
    (umask 077 && wg genkey >"${HX_PRIV[$side]}")
    wg pubkey <"${HX_PRIV[$side]}" >"${HX_PUB[$side]}"
  done
  HX_PSK=""
  if [ "${1:-}" = psk ]; then
    HX_PSK="$HX_TMP/psk"
    (umask 077 && wg genpsk >"$HX_PSK")
  fi
}

hx_pub() { cat "${HX_PUB[$1]}"; }

# The address a peer reaches SIDE's WireGuard port at, as `wg` prints endpoints.
hx_endpoint() {
  local side=$1
  if [ "$HX_UNDERLAY" = v6 ]; then
    echo "[${HX_UL6[$side]}]:${HX_PORT[$side]}"
  else
    echo "${HX_UL4[$side]}:${HX_PORT[$side]}"
  fi
}

hx_sock_ready() {
  [ -S "$HX_SOCK_DIR/${HX_IF[$1]}.sock" ] && hx_wg "$1" show "${HX_IF[$1]}" listen-port 2>/dev/null
}

# hx_start SIDE IMPL: starts IMPL (path to wireguard-go or halvex-wg) in the
# foreground inside SIDE's namespace and waits for its configuration socket.
hx_start() {
  local side=$1 impl=$2
  HX_IMPL[$side]=$impl
  rm -f "$HX_SOCK_DIR/${HX_IF[$side]}.sock"
  # `ip netns exec` execs the daemon, so $! is the daemon's pid.
  LOG_LEVEL=${HX_LOG_LEVEL:-error} ip netns exec "${HX_NS[$side]}" "$impl" -f "${HX_IF[$side]}" \
    >>"$HX_TMP/$side.log" 2>&1 </dev/null &
  HX_PID[$side]=$!
  disown "${HX_PID[$side]}"   # the shell still reaps it, but prints no "Killed" notice
  hx_wait 10 "$(basename "$impl") on side $side to serve its configuration socket" \
    hx_alive_and "$side" hx_sock_ready "$side"
  ip -n "${HX_NS[$side]}" link show "${HX_IF[$side]}" >/dev/null ||
    hx_fail "$(basename "$impl") did not create interface ${HX_IF[$side]}"
}

# True while SIDE's daemon lives and CMD succeeds; a dead daemon fails the test
# at once instead of waiting out the timeout.
hx_alive_and() {
  local side=$1
  shift
  if ! kill -0 "${HX_PID[$side]}" 2>/dev/null; then
    hx_fail "$(basename "${HX_IMPL[$side]}") on side $side exited"
  fi
  "$@"
}

hx_pid_gone() { ! kill -0 "$1" 2>/dev/null; }

# hx_stop SIDE [SIGNAL]: stops SIDE's daemon (TERM by default), then KILL if it
# is still there after 5 s; removes a socket a killed daemon leaves behind.
hx_stop() {
  local side=$1 sig=${2:-TERM} pid=${HX_PID[$1]:-} i
  [ -n "$pid" ] || return 0
  kill "-$sig" "$pid" 2>/dev/null || true
  for ((i = 0; i < 50; i++)); do
    hx_pid_gone "$pid" && break
    sleep 0.1
  done
  if ! hx_pid_gone "$pid"; then
    hx_log "side $side ignored SIG$sig for 5 s; killing it"
    kill -KILL "$pid" 2>/dev/null || true
  fi
  HX_PID[$side]=""
  rm -f "$HX_SOCK_DIR/${HX_IF[$side]}.sock"
}

# hx_configure SIDE [endpoint|noendpoint]: keys, port and the other side as
# its one peer (tunnel addresses as /32 and /128), then the tunnel addresses
# on the interface and the link up. Without an endpoint SIDE can only answer,
# and must learn the peer's endpoint from its handshake.
hx_configure() {
  local side=$1 mode=${2:-endpoint} peer
  peer=$(hx_other "$side")
  local args=(set "${HX_IF[$side]}" private-key "${HX_PRIV[$side]}" listen-port "${HX_PORT[$side]}"
    peer "$(hx_pub "$peer")" allowed-ips "${HX_TUN4[$peer]}/32,${HX_TUN6[$peer]}/128")
  [ "$mode" = endpoint ] && args+=(endpoint "$(hx_endpoint "$peer")")
  [ -n "$HX_PSK" ] && args+=(preshared-key "$HX_PSK")
  hx_wg "$side" "${args[@]}" || hx_fail "wg set on side $side"
  ip -n "${HX_NS[$side]}" link set "${HX_IF[$side]}" mtu "${HX_MTU:-1420}"
  ip -n "${HX_NS[$side]}" addr add "${HX_TUN4[$side]}/24" dev "${HX_IF[$side]}"
  ip -n "${HX_NS[$side]}" addr add "${HX_TUN6[$side]}/64" dev "${HX_IF[$side]}" nodad
  ip -n "${HX_NS[$side]}" link set "${HX_IF[$side]}" up
}

# hx_ping FROM TO [4|6]: one echo request through the tunnel, one second to answer.
hx_ping() {
  local from=$1 to=$2 fam=${3:-4} addr
  if [ "$fam" = 6 ]; then addr=${HX_TUN6[$to]}; else addr=${HX_TUN4[$to]}; fi
  hx_in "$from" ping "-$fam" -n -q -c 1 -W 1 "$addr" >/dev/null 2>&1
}

# hx_wait_ping FROM TO SECONDS [4|6]: pings until one gets through.
# A daemon that died on the way fails the test at once, naming itself.
hx_wait_ping() {
  hx_wait "$3" "ping from side $1 to side $2 through the tunnel (IPv${4:-4})" \
    hx_alive_and "$1" hx_alive_and "$2" hx_ping "$1" "$2" "${4:-4}"
}

# Latest handshake (unix seconds) SIDE has with its peer; 0 when none.
hx_handshake_time() {
  local out
  out=$(hx_wg "$1" show "${HX_IF[$1]}" latest-handshakes) || hx_fail "wg show latest-handshakes on side $1"
  awk 'NR == 1 { print $2 } END { if (NR == 0) print 0 }' <<<"$out"
}

hx_handshake_done() { [ "$(hx_handshake_time "$1")" -gt 0 ]; }

# "rx tx" byte counters SIDE reports for its peer.
hx_transfer() {
  local out
  out=$(hx_wg "$1" show "${HX_IF[$1]}" transfer) || hx_fail "wg show transfer on side $1"
  awk 'NR == 1 { print $2, $3 }' <<<"$out"
}

HX_HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# hx_tcp_check CLIENT SERVER BYTES [4|6 [OPTION...]]: one TCP connection
# through the tunnel (IPv4 inside unless told) that carries BYTES each way;
# both ends check every byte they receive. OPTIONs go to both ends
# (tcp_check.py --dstopts).
hx_tcp_check() {
  local client=$1 server=$2 bytes=$3 fam=${4:-4} port=5201 srv rc=0 addr
  local extra=("${@:5}")
  local ready="$HX_TMP/tcp-ready"
  if [ "$fam" = 6 ]; then addr=${HX_TUN6[$server]}; else addr=${HX_TUN4[$server]}; fi
  rm -f "$ready"
  timeout 120 ip netns exec "${HX_NS[$server]}" python3 "$HX_HERE/tcp_check.py" server \
    --bind "$addr" --port "$port" --bytes "$bytes" --ready-file "$ready" "${extra[@]}" \
    >>"$HX_TMP/tcp-server.log" 2>&1 &
  srv=$!
  hx_wait 10 "TCP check server on side $server" test -e "$ready"
  timeout 120 ip netns exec "${HX_NS[$client]}" python3 "$HX_HERE/tcp_check.py" client \
    --connect "$addr" --port "$port" --bytes "$bytes" "${extra[@]}" \
    >>"$HX_TMP/tcp-client.log" 2>&1 || rc=$?
  if [ "$rc" -ne 0 ]; then
    kill "$srv" 2>/dev/null || true
    wait "$srv" 2>/dev/null || true
    hx_fail "TCP transfer of $bytes bytes each way, side $client -> side $server (client exit $rc)"
  fi
  wait "$srv" || hx_fail "TCP check server on side $server (exit $?)"
}
