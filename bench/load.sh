#!/usr/bin/env bash
# The same hostile load against the agent's control socket and against a bare
# epoll server (load-server.c) that answers every line with a fixed STATUS:
# idle connections, one endless line, processes of clients doing exchanges and
# one probe client timing its own. Prints exchanges answered and failed, the
# probe's latency and the server's peak memory. Root only (the daemon).
#
#   bench/load.sh [--daemon path/to/halvex-vpn] [--time 6] [--idle 500]
#                 [--procs 4] [--clients 50]
set -euo pipefail
cd "$(dirname "$0")/.."

daemon=${BUILD_DIR:-build}/desktop-agent/cmd/halvex-vpn/halvex-vpn
secs=6 idle=500 procs=4 clients=50
while [ $# -gt 0 ]; do
  case $1 in
    --daemon) daemon=$2; shift 2 ;;
    --time) secs=$2; shift 2 ;;
    --idle) idle=$2; shift 2 ;;
    --procs) procs=$2; shift 2 ;;
    --clients) clients=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
[ "$(id -u)" = 0 ] || { echo "needs root (the daemon runs as root only)" >&2; exit 1; }
[ -x "$daemon" ] || { echo "no daemon at $daemon (build halvex-vpn first)" >&2; exit 1; }

work=$(mktemp -d /tmp/halvex-load-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cc -O2 -o "$work/load-server" bench/load-server.c
cc -O2 -o "$work/load-client" bench/load-client.c
mkdir -p "$work/support"
echo '{"controlPlaneUrl":"http://127.0.0.1:1/","accessCode":"bench"}' >"$work/support/config.json"

# Waits until the socket answers; the servers start with the usual file limit.
wait_serving() {
  for _ in $(seq 100); do
    "$work/load-client" probe "$1" 0.01 2>/dev/null | grep -q "answered [1-9]" && return 0
    sleep 0.1
  done
  echo "server at $1 never answered" >&2
  exit 1
}

# run NAME SOCKET PID: one round of the whole load; prints a table row.
run() {
  local name=$1 sock=$2 pid=$3 out=$work/$1
  mkdir -p "$out"
  (
    ulimit -n "$(ulimit -Hn)"
    "$work/load-client" idle "$idle" "$sock" $((secs + 2)) >"$out/idle" &
    sleep 1
    "$work/load-client" endless "$sock" "$secs" &
    for i in $(seq "$procs"); do "$work/load-client" clients "$clients" "$sock" "$secs" >"$out/clients.$i" & done
    "$work/load-client" probe "$sock" "$secs" >"$out/probe" &
    wait
  )
  local answered failed
  answered=$(awk '{a += $2} END {print a + 0}' "$out"/clients.*)
  failed=$(awk '{f += $4} END {print f + 0}' "$out"/clients.*)
  read -r _ pa _ pf _ p50 _ p99 _ pmax <"$out/probe"
  local rss
  rss=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo gone)
  local alive=yes
  kill -0 "$pid" 2>/dev/null || alive=no
  printf '%-8s %10s %8s %8s %8s %8s %8s %8s %10s %6s\n' "$name" "$answered" "$failed" "$pa" "$pf" "$p50" "$p99" "$pmax" "$rss" "$alive"
  echo "$answered $p99" >"$out/summary"
}

echo "load: $idle idle, 1 endless line, $procs x $clients clients, 1 probe, ${secs}s; load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-8s %10s %8s %8s %8s %8s %8s %8s %10s %6s\n' server answered failed probe.ok probe.ko p50.ms p99.ms max.ms peakRSS.kB alive

# Both servers start with the usual soft file limit of a service (1024).
(ulimit -Sn 1024; exec "$work/load-server" "$work/bare.sock") &
pids+=($!)
wait_serving "$work/bare.sock"
run bare "$work/bare.sock" "${pids[-1]}"
kill "${pids[-1]}"

(
  ulimit -Sn 1024
  HALVEX_SUPPORT_DIR=$work/support HALVEX_SOCKET=$work/agent.sock HALVEX_PUBLIC_IP_URL=http://127.0.0.1:1/ \
    exec "$daemon" daemon 2>"$work/daemon.log"
) &
pids+=($!)
wait_serving "$work/agent.sock"
run daemon "$work/agent.sock" "${pids[-1]}"

read -r ba bp <"$work/bare/summary"
read -r da dp <"$work/daemon/summary"
awk -v ba="$ba" -v bp="$bp" -v da="$da" -v dp="$dp" \
  'BEGIN { printf "daemon/bare: exchanges %.2f (target >= 0.25), probe p99 %.2f (target <= 3)\n", ba ? da / ba : 0, bp ? dp / bp : 0 }'
if [ -s "$work/daemon.log" ]; then
  echo "daemon log:"
  sed 's/^/  /' "$work/daemon.log" | tail -5
fi
