#!/usr/bin/env bash
# TCP throughput through two WireGuard implementations over the same pair of
# network namespaces, in one run: (a) wireguard-go <-> wireguard-go, then
# (b) halvex-wg <-> halvex-wg. iperf3 both ways (forward and -R), several
# rounds alternating between the two, medians reported, plus the peak RSS of
# the daemons. See README.md.
#
#   bench/throughput.sh [--ours PATH] [--go PATH] [--runs N] [--time SECONDS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../wireguard/interop/lib.sh"

usage() { echo "usage: $0 [--ours PATH-TO-halvex-wg] [--go PATH-TO-wireguard-go] [--runs N] [--time SECONDS]" >&2; exit 2; }

ours=${HALVEX_WG:-} go=$HX_WG_GO runs=5 secs=10
while [ $# -gt 0 ]; do
  case $1 in
    --ours) ours=${2:-}; shift 2 ;;
    --go) go=${2:-}; shift 2 ;;
    --runs) runs=${2:-}; shift 2 ;;
    --time) secs=${2:-}; shift 2 ;;
    *) usage ;;
  esac
done
[[ $runs =~ ^[1-9][0-9]*$ && $secs =~ ^[1-9][0-9]*$ ]] || usage

# Without --ours, the halvex-wg of the usual build tree.
find_ours() {
  local root=$here/.. f
  for f in "$root/${BUILD_DIR:-build}"/wireguard/halvex-wg "$root/${BUILD_DIR:-build}"/wireguard/*/halvex-wg; do
    [ -x "$f" ] && { echo "$f"; return; }
  done
  echo "no halvex-wg found under ${BUILD_DIR:-build}/; build it or pass --ours PATH" >&2
  exit 1
}

iperf_port=5201

start_iperf_server() {
  hx_in b iperf3 -s -B "${HX_TUN4[b]}" -p "$iperf_port" >>"$HX_TMP/iperf3-server.log" 2>&1 &
  iperf_pid=$!
  hx_wait 10 "iperf3 server" eval "hx_in b ss -Hltn 'sport = :$iperf_port' | grep -q ."
}

stop_iperf_server() {
  kill "$iperf_pid" 2>/dev/null || true
  wait "$iperf_pid" 2>/dev/null || true
}

# iperf_run [-R]: one run; prints the receiver's rate in Mbit/s.
iperf_run() {
  local json
  json=$(timeout $((secs + 30)) ip netns exec "${HX_NS[a]}" iperf3 -c "${HX_TUN4[b]}" -p "$iperf_port" \
    -t "$secs" -O 1 -J --connect-timeout 3000 "$@") || hx_fail "iperf3 $* did not finish: $json"
  python3 -c 'import json, sys; print("%.1f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"] / 1e6))' \
    <<<"$json" || hx_fail "iperf3 output unreadable: $json"
}

median() { tr ' ' '\n' <<<"$*" | sed '/^$/d' | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

vm_hwm_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }

declare -A fwd rev rss runs_fwd runs_rev

# round LABEL IMPL R: both daemons IMPL, the tunnel up, one forward and one
# reverse run, the daemons' peak RSS, everything stopped again.
round() {
  local label=$1 impl=$2 r=$3 f b ra rb
  hx_start a "$impl"
  hx_start b "$impl"
  hx_configure a endpoint
  hx_configure b endpoint
  hx_wait_ping a b 15
  start_iperf_server
  iperf_run -t 2 >/dev/null   # warm-up: handshake done, windows grown
  f=$(iperf_run)
  b=$(iperf_run -R)
  runs_fwd[$label]+=" $f"
  runs_rev[$label]+=" $b"
  ra=$(vm_hwm_kib "${HX_PID[a]}") rb=$(vm_hwm_kib "${HX_PID[b]}")
  ra=$((ra > rb ? ra : rb))
  [ "$ra" -gt "${rss[$label]:-0}" ] && rss[$label]=$ra
  hx_log "round $r/$runs $label: a->b $f Mbit/s, b->a $b Mbit/s, peak RSS $ra KiB"
  stop_iperf_server
  hx_stop a
  hx_stop b
}

# Rounds alternate between the two implementations, and which goes first, so
# that load from elsewhere on the machine falls on both alike.
measure_all() {
  local r
  for ((r = 1; r <= runs; r++)); do
    if ((r % 2)); then
      round go "$go" "$r"
      round ours "$ours" "$r"
    else
      round ours "$ours" "$r"
      round go "$go" "$r"
    fi
  done
  for label in go ours; do
    fwd[$label]=$(median "${runs_fwd[$label]}")
    rev[$label]=$(median "${runs_rev[$label]}")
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

report() {
  local go_l our_l
  go_l=$(basename "$go") our_l=$(basename "$ours")
  echo
  echo "TCP throughput through the tunnel, iperf3, median of $runs x ${secs} s (Mbit/s); peak RSS = max VmHWM of the daemons"
  printf '%-22s %14s %14s %14s\n' implementation "a->b" "b->a (-R)" "peak RSS MiB"
  printf '%-22s %14.1f %14.1f %14.1f\n' "(a) $go_l" "${fwd[go]}" "${rev[go]}" "$(awk -v k="${rss[go]}" 'BEGIN { print k / 1024 }')"
  printf '%-22s %14.1f %14.1f %14.1f\n' "(b) $our_l" "${fwd[ours]}" "${rev[ours]}" "$(awk -v k="${rss[ours]}" 'BEGIN { print k / 1024 }')"
  printf '%-22s %14s %14s %14s\n' "ratio b/a" "$(ratio "${fwd[ours]}" "${fwd[go]}")" \
    "$(ratio "${rev[ours]}" "${rev[go]}")" "$(ratio "${rss[ours]}" "${rss[go]}")"
  printf '%-22s %14s %14s\n' "paired ratio, median" "$(paired_ratio "${runs_fwd[ours]}" "${runs_fwd[go]}")" \
    "$(paired_ratio "${runs_rev[ours]}" "${runs_rev[go]}")"
  echo "runs a->b: go [${runs_fwd[go]# }] ours [${runs_fwd[ours]# }]"
  echo "runs b->a: go [${runs_rev[go]# }] ours [${runs_rev[ours]# }]"
}

[ -n "$ours" ] || ours=$(find_ours)
hx_require iperf3 ss
hx_require_impls "$go" "$ours"
hx_init hxb
hx_net_up
hx_keys
hx_log "$(nproc) CPUs; load average $(cut -d' ' -f1-3 /proc/loadavg)"
hx_log "(a) $go  (b) $ours"
measure_all
report
