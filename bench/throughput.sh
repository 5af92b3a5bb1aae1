#!/usr/bin/env bash
# TCP throughput over the same pair of network namespaces, in one run:
# (a) wireguard-go <-> wireguard-go, (b) halvex-wg <-> halvex-wg, (c) the bare
# veth pair without a tunnel, and optionally (d) halvex-wg over TCP through
# halvex-tcp-relay and halvex-wg with some of its offloads switched off. iperf3 both ways (forward and -R), several rounds
# interleaving the implementations, medians reported, with CPU seconds per
# gigabyte of the daemons and their peak RSS. See README.md.
#
#   bench/throughput.sh [--ours PATH] [--go PATH] [--runs N] [--time SECONDS]
#                       [--workers N] [--tcp [--relay PATH]] [--variant OFFLOADS-OFF]...
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../wireguard/interop/lib.sh"

usage() {
  echo "usage: $0 [--ours PATH-TO-halvex-wg] [--go PATH-TO-wireguard-go] [--runs N] [--time SECONDS] [--workers N] [--tcp [--relay PATH-TO-halvex-tcp-relay]] [--variant OFFLOADS-OFF]..." >&2
  exit 2
}

ours=${HALVEX_WG:-} go=$HX_WG_GO runs=5 secs=10 workers="" tcp="" relay=""
variants=()
while [ $# -gt 0 ]; do
  case $1 in
    --ours) ours=${2:-}; shift 2 ;;
    --go) go=${2:-}; shift 2 ;;
    --runs) runs=${2:-}; shift 2 ;;
    --time) secs=${2:-}; shift 2 ;;
    --workers) workers=${2:-}; shift 2 ;;
    --tcp) tcp=1; shift ;;
    --relay) relay=${2:-}; shift 2 ;;
    --variant) [[ ${2:-} =~ ^[a-z,-]+$ ]] || usage; variants+=("$2"); shift 2 ;;
    *) usage ;;
  esac
done
[[ $runs =~ ^[1-9][0-9]*$ && $secs =~ ^[1-9][0-9]*$ && $workers =~ ^([1-9][0-9]?)?$ ]] || usage

# Without --ours, the halvex-wg of the usual build tree.
find_ours() {
  local root=$here/.. f
  for f in "$root/${BUILD_DIR:-build}"/wireguard/halvex-wg "$root/${BUILD_DIR:-build}"/wireguard/*/halvex-wg; do
    [ -x "$f" ] && { echo "$f"; return; }
  done
  echo "no halvex-wg found under ${BUILD_DIR:-build}/; build it or pass --ours PATH" >&2
  exit 1
}

# Without --relay, the halvex-tcp-relay of the usual build tree.
find_relay() {
  local f=$here/../${BUILD_DIR:-build}/wireguard/cmd/halvex-tcp-relay/halvex-tcp-relay
  [ -x "$f" ] && { echo "$f"; return; }
  echo "no halvex-tcp-relay found under ${BUILD_DIR:-build}/; build it or pass --relay PATH" >&2
  exit 1
}

iperf_port=5201
relay_port=443
relay_pid=""

# The relay in front of side b's WireGuard port, on b's veth address.
start_relay() {
  # `ip netns exec` execs the relay, so $! is the relay's pid.
  ip netns exec "${HX_NS[b]}" "$relay" --listen "${HX_UL4[b]}:$relay_port" --to "127.0.0.1:${HX_PORT[b]}" \
    2>>"$HX_TMP/relay.log" &
  relay_pid=$!
  hx_wait 10 "the TCP relay" eval "hx_in b ss -Hltn 'sport = :$relay_port' | grep -q ."
}

stop_relay() {
  [ -n "$relay_pid" ] || return 0
  kill "$relay_pid" 2>/dev/null || true
  wait "$relay_pid" 2>/dev/null || true
  relay_pid=""
}

# start_iperf_server ADDRESS
start_iperf_server() {
  # Not through hx_in: $! must be iperf3 itself, or stopping it leaves it running.
  ip netns exec "${HX_NS[b]}" iperf3 -s -B "$1" -p "$iperf_port" >>"$HX_TMP/iperf3-server.log" 2>&1 &
  iperf_pid=$!
  hx_wait 10 "iperf3 server" eval "hx_in b ss -Hltn 'sport = :$iperf_port' | grep -q ."
}

stop_iperf_server() {
  kill "$iperf_pid" 2>/dev/null || true
  wait "$iperf_pid" 2>/dev/null || true
}

# iperf_run ADDRESS [-R]: one run; prints the receiver's rate in Mbit/s and
# the bytes it received.
iperf_run() {
  local to=$1 json
  shift
  json=$(timeout $((secs + 30)) ip netns exec "${HX_NS[a]}" iperf3 -c "$to" -p "$iperf_port" \
    -t "$secs" -O 1 -J --connect-timeout 3000 "$@") || hx_fail "iperf3 $* did not finish: $json"
  python3 -c 'import json, sys; r = json.load(sys.stdin)["end"]["sum_received"]; print("%.1f %d" % (r["bits_per_second"] / 1e6, r["bytes"]))' \
    <<<"$json" || hx_fail "iperf3 output unreadable: $json"
}

# CPU time (user + system, clock ticks) of the daemons of this round.
cpu_ticks() {
  local pid t=0
  for pid in "$@"; do
    t=$((t + $(awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$pid/stat")))
  done
  echo "$t"
}
hz=$(getconf CLK_TCK)

# cpu_per_gb TICKS BYTES
cpu_per_gb() { awk -v t="$1" -v b="$2" -v hz="$hz" 'BEGIN { if (b > 0) printf "%.2f", t / hz / (b / 1e9); else print "n/a" }'; }

median() { tr ' ' '\n' <<<"$*" | sed '/^$/d' | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

vm_hwm_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }

vm_rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

declare -A fwd rev rss rss_end runs_fwd runs_rev runs_cpu cpu

# measured LABEL DIR ADDRESS [-R]: one iperf3 run; records its rate (also in
# $rate) and, with daemons up, their CPU time per gigabyte moved.
measured() {
  local label=$1 dir=$2 to=$3 t0 t1 bytes
  shift 3
  # Over TCP the relay's CPU counts too: a deployment pays for it.
  [ -n "${HX_PID[a]}" ] && t0=$(cpu_ticks "${HX_PID[a]}" "${HX_PID[b]}" $relay_pid)
  read -r rate bytes <<<"$(iperf_run "$to" "$@")"
  if [ -n "${HX_PID[a]}" ]; then
    t1=$(cpu_ticks "${HX_PID[a]}" "${HX_PID[b]}" $relay_pid)
    runs_cpu[$label]+=" $(cpu_per_gb $((t1 - t0)) "$bytes")"
  fi
  if [ "$dir" = fwd ]; then runs_fwd[$label]+=" $rate"; else runs_rev[$label]+=" $rate"; fi
}

# round LABEL R: for a tunnel, both daemons of the label's implementation
# (with its offloads switched off), the tunnel up; for "veth" no tunnel at
# all. One forward and one reverse run; the daemons' peak and final RSS.
round() {
  local label=$1 r=$2 impl off="" f b ra rb to rate over=""
  case $label in
    go) impl=$go ;;
    veth) impl="" ;;
    ours-tcp) impl=$ours over="${HX_UL4[b]}:$relay_port" ;;
    *) impl=$ours; [ "$label" = ours ] || off=${label#ours-off:} ;;
  esac
  HX_PID[a]="" HX_PID[b]=""
  if [ -n "$impl" ]; then
    # --workers sizes halvex-wg's crypto pool ("workers" in a variant still turns it off).
    HALVEX_WG_WORKERS=$workers HALVEX_WG_OFFLOADS_OFF=$off HALVEX_WG_TCP_ENDPOINT=$over hx_start a "$impl"
    HALVEX_WG_WORKERS=$workers HALVEX_WG_OFFLOADS_OFF=$off hx_start b "$impl"
    if [ -n "$over" ]; then
      # Side a reaches b only through the relay; b answers wherever a comes from.
      start_relay
      hx_configure a noendpoint
      hx_wg a set "${HX_IF[a]}" peer "$(hx_pub b)" endpoint "$over" || hx_fail "wg set endpoint on side a"
      hx_configure b noendpoint
    else
      hx_configure a endpoint
      hx_configure b endpoint
    fi
    hx_wait_ping a b 15
    to=${HX_TUN4[b]}
  else
    to=${HX_UL4[b]}
  fi
  start_iperf_server "$to"
  iperf_run "$to" -t 2 >/dev/null   # warm-up: handshake done, windows grown
  measured "$label" fwd "$to"
  f=$rate
  measured "$label" rev "$to" -R
  b=$rate
  if [ -n "$impl" ]; then
    ra=$(vm_hwm_kib "${HX_PID[a]}") rb=$(vm_hwm_kib "${HX_PID[b]}")
    ra=$((ra > rb ? ra : rb))
    [ "$ra" -gt "${rss[$label]:-0}" ] && rss[$label]=$ra
    rb=$(( $(vm_rss_kib "${HX_PID[a]}") + 0 ))
    rss_end[$label]+=" $rb"
  fi
  hx_log "round $r/$runs $label: a->b $f Mbit/s, b->a $b Mbit/s${impl:+, peak RSS $ra KiB}; load $(cut -d' ' -f1-3 /proc/loadavg)"
  stop_iperf_server
  if [ -n "$impl" ]; then
    hx_stop a
    hx_stop b
  fi
  stop_relay
}

# Every round runs each implementation once, in an order that rotates from
# round to round, so that load from elsewhere on the machine falls on all alike.
measure_all() {
  local r i n=${#labels[@]}
  for ((r = 1; r <= runs; r++)); do
    for ((i = 0; i < n; i++)); do
      round "${labels[$(((i + r - 1) % n))]}" "$r"
    done
  done
  for label in "${labels[@]}"; do
    fwd[$label]=$(median "${runs_fwd[$label]}")
    rev[$label]=$(median "${runs_rev[$label]}")
    if [ -n "${runs_cpu[$label]:-}" ]; then cpu[$label]=$(median "${runs_cpu[$label]}"); fi
  done
}

ratio() { awk -v b="$1" -v a="$2" 'BEGIN { if (a > 0) printf "%.2f", b / a; else print "n/a" }'; }

# Median of the round-by-round ratios: the two runs of a round are minutes
# apart at most, so this one is less swayed by load that comes and goes.
paired_ratio() {
  local -a b a
  read -ra b <<<"$1"
  read -ra a <<<"$2"
  local i rs=""
  for i in "${!b[@]}"; do rs+=" $(ratio "${b[$i]}" "${a[$i]}")"; done
  printf '%.2f' "$(median "$rs")"
}

mib() { awk -v k="${1:-0}" 'BEGIN { printf "%.1f", k / 1024 }'; }

report() {
  local label name
  echo
  echo "TCP through the tunnel (veth: without one), iperf3, median of $runs x ${secs} s, Mbit/s;"
  echo "CPU = user+system seconds of both daemons per GB received (median); peak RSS = max VmHWM of the daemons"
  printf '%-34s %10s %10s %10s %10s %12s\n' implementation "a->b" "b->a (-R)" "CPU s/GB" "peak MiB" "final MiB"
  for label in "${labels[@]}"; do
    case $label in
      go) name="(a) $(basename "$go")" ;;
      ours) name="(b) $(basename "$ours")" ;;
      veth) name="(c) bare veth" ;;
      ours-tcp) name="(d) $(basename "$ours") over TCP" ;;
      *) name="    $(basename "$ours") off: ${label#ours-off:}" ;;
    esac
    printf '%-34s %10.1f %10.1f %10s %10s %12s\n' "$name" "${fwd[$label]}" "${rev[$label]}" "${cpu[$label]:-}" \
      "$([ -n "${rss[$label]:-}" ] && mib "${rss[$label]}")" \
      "$([ -n "${rss_end[$label]:-}" ] && mib "$(median "${rss_end[$label]}")")"
  done
  printf '%-34s %10s %10s %10s %10s\n' "ratio b/a" "$(ratio "${fwd[ours]}" "${fwd[go]}")" \
    "$(ratio "${rev[ours]}" "${rev[go]}")" "$(ratio "${cpu[ours]}" "${cpu[go]}")" "$(ratio "${rss[ours]}" "${rss[go]}")"
  printf '%-34s %10s %10s\n' "ratio b/c" "$(ratio "${fwd[ours]}" "${fwd[veth]}")" "$(ratio "${rev[ours]}" "${rev[veth]}")"
  if [ -n "$tcp" ]; then
    printf '%-34s %10s %10s\n' "ratio d/b" "$(ratio "${fwd[ours-tcp]}" "${fwd[ours]}")" "$(ratio "${rev[ours-tcp]}" "${rev[ours]}")"
    printf '%-34s %10s %10s\n' "ratio d/a" "$(ratio "${fwd[ours-tcp]}" "${fwd[go]}")" "$(ratio "${rev[ours-tcp]}" "${rev[go]}")"
    printf '%-34s %10s %10s\n' "paired ratio d/b, median" "$(paired_ratio "${runs_fwd[ours-tcp]}" "${runs_fwd[ours]}")" \
      "$(paired_ratio "${runs_rev[ours-tcp]}" "${runs_rev[ours]}")"
    printf '%-34s %10s %10s\n' "paired ratio d/a, median" "$(paired_ratio "${runs_fwd[ours-tcp]}" "${runs_fwd[go]}")" \
      "$(paired_ratio "${runs_rev[ours-tcp]}" "${runs_rev[go]}")"
  fi
  printf '%-34s %10s %10s\n' "paired ratio b/a, median" "$(paired_ratio "${runs_fwd[ours]}" "${runs_fwd[go]}")" \
    "$(paired_ratio "${runs_rev[ours]}" "${runs_rev[go]}")"
  for label in "${labels[@]}"; do
    echo "runs $label: a->b [${runs_fwd[$label]# }] b->a [${runs_rev[$label]# }]${runs_cpu[$label]:+ CPU s/GB [${runs_cpu[$label]# }]}"
  done
}

[ -n "$ours" ] || ours=$(find_ours)
if [ -n "$tcp" ] && [ -z "$relay" ]; then relay=$(find_relay); fi
hx_require iperf3 ss
hx_require_impls "$go" "$ours" ${relay:+"$relay"}
hx_init hxb
hx_net_up
hx_keys
hx_log "$(nproc) CPUs; load average $(cut -d' ' -f1-3 /proc/loadavg)"
hx_log "(a) $go  (b) $ours${workers:+ (HALVEX_WG_WORKERS=$workers)}  (c) veth${variants[*]:+  variants: ${variants[*]}}"
labels=(go ours veth)
[ -n "$tcp" ] && labels+=(ours-tcp)
for v in "${variants[@]}"; do labels+=("ours-off:$v"); done
measure_all
report
