#!/usr/bin/env bash
# Connect time in the sandbox world: the agent's CONNECT (request sent ->
# answer received, i.e. peer request, tunnel, routes, DNS and IPv6 switched
# over, first handshake) beside the same bring-up done by hand with
# wireguard-go + wg + ip (sandbox/manual-connect.sh, peer request -> first
# handshake). Rounds alternate the two so load from elsewhere falls on both.
# It measures; it does not pass or fail.
#
#   sudo bench/connect-time.sh [--runs N] [--agent PATH] [--controlplane PATH]
#
# Needs root and the packages of scripts/install-deps.sh; build halvex-vpn and
# halvex-sandbox-controlplane first (build/, or $BUILD_DIR).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
build=$repo/${BUILD_DIR:-build}
runs=10
agent_bin=$build/desktop-agent/cmd/halvex-vpn/halvex-vpn
controlplane_bin=$build/sandbox/controlplane/halvex-sandbox-controlplane
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --agent) agent_bin=$2; shift 2 ;;
    --controlplane) controlplane_bin=$2; shift 2 ;;
    *)
      sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//' >&2
      exit 2
      ;;
  esac
done
if ! [[ $runs =~ ^[0-9]+$ ]] || [ "$runs" -lt 1 ] || [ "$runs" -gt 100 ]; then
  echo "connect-time: --runs must be 1 to 100" >&2
  exit 2
fi
[ "$(id -u)" -eq 0 ] || { echo "connect-time: run as root (network namespaces)" >&2; exit 1; }
for f in "$agent_bin" "$controlplane_bin"; do
  [ -x "$f" ] || { echo "connect-time: $f not found; build it first" >&2; exit 1; }
done

# A world of its own, so a world raised by hand or by the tests is left alone.
export HALVEX_SANDBOX_PREFIX=hxct-
export HALVEX_SANDBOX_CONTROLPLANE=$controlplane_bin
ctl=$repo/sandbox/e2e/agentctl.py
world() { "$repo/sandbox/world.sh" "$@"; }
manual() { "$repo/sandbox/manual-connect.sh" "$@"; }

agent_pid=
finish() {
  local i
  if [ -n "$agent_pid" ]; then
    kill -TERM "$agent_pid" 2>/dev/null || true
    for ((i = 0; i < 150; i++)); do
      [ "$(cut -d' ' -f3 "/proc/$agent_pid/stat" 2>/dev/null || echo Z)" = Z ] && break
      sleep 0.1
    done
    kill -KILL "$agent_pid" 2>/dev/null || true
    wait "$agent_pid" 2>/dev/null || true
  fi
  manual down >/dev/null 2>&1 || true
  world down >/dev/null 2>&1 || echo "connect-time: world.sh down failed" >&2
}
trap finish EXIT
trap 'exit 130' INT TERM

median() {
  local sorted n
  mapfile -t sorted < <(printf '%s\n' "$@" | sort -n)
  n=${#sorted[@]}
  if ((n % 2)); then echo "${sorted[n / 2]}"; else echo $(((sorted[n / 2 - 1] + sorted[n / 2]) / 2)); fi
}

world down >/dev/null 2>&1 || true
world up >/dev/null 2>&1 || { echo "connect-time: the sandbox world did not come up (try sandbox/world.sh up)" >&2; exit 1; }
set -a
# shellcheck disable=SC1090 # written by world.sh up
. "$(world env-path)"
set +a
ip netns exec "$HX_NS_CLIENT" env HALVEX_SUPPORT_DIR="$HALVEX_SUPPORT_DIR" HALVEX_SOCKET="$HALVEX_SOCKET" \
  HALVEX_PUBLIC_IP_URL="$HALVEX_PUBLIC_IP_URL" "$agent_bin" daemon >>"$HX_LOG_DIR/agent.log" 2>&1 </dev/null &
agent_pid=$!
python3 "$ctl" wait "$HALVEX_SOCKET" --timeout 15 >/dev/null || { echo "connect-time: the agent did not start" >&2; exit 1; }

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) CPUs"
printf '%-6s %12s %14s\n' round "agent ms" "by hand ms"
agent_ms=()
manual_ms=()
for ((i = 1; i <= runs; i++)); do
  line=$(python3 "$ctl" send "$HALVEX_SOCKET" '{"type":"CONNECT"}' --timeout 60 --ms)
  ms=${line%% *}
  [ "${line#* }" = '{"type":"CONNECT_RESULT","success":true}' ] || { echo "connect-time: CONNECT failed: ${line#* }" >&2; exit 1; }
  python3 "$ctl" send "$HALVEX_SOCKET" '{"type":"DISCONNECT"}' --timeout 30 >/dev/null
  agent_ms+=("$ms")

  line=$(manual time 1 | sed -n 's/^median of 1 runs: \([0-9]*\) ms.*/\1/p')
  [ -n "$line" ] || { echo "connect-time: the by-hand connect failed" >&2; exit 1; }
  manual_ms+=("$line")
  printf '%-6s %12s %14s\n' "$i" "$ms" "$line"
done

a=$(median "${agent_ms[@]}")
m=$(median "${manual_ms[@]}")
echo "median of $runs runs: agent $a ms, by hand (wireguard-go + wg + ip) $m ms"
awk -v a="$a" -v m="$m" 'BEGIN { if (a > 0) printf "ratio by hand / agent: %.1f\n", m / a }'
