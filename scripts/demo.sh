#!/usr/bin/env bash
# The demo: installs what it needs, builds, raises the sandbox world, starts the
# agent in the world's client, connects, shows the status, a name resolved by
# the tunnel's DNS and a download through the tunnel, disconnects, and removes
# everything again (also when a step fails or the demo is interrupted).
#
#   bash scripts/demo.sh          (as root)
#
# Environment: BUILD_DIR (build), HALVEX_SANDBOX_PREFIX (hxd-: a world of its
# own, so a world raised by hand with the default prefix is left alone),
# DEMO_LOCATION (BR), DEMO_DOWNLOAD_BYTES (10000000).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

export BUILD_DIR=${BUILD_DIR:-build}
export HALVEX_SANDBOX_PREFIX=${HALVEX_SANDBOX_PREFIX:-hxd-}
location=${DEMO_LOCATION:-BR}
download_bytes=${DEMO_DOWNLOAD_BYTES:-10000000}
agent_bin=$repo/$BUILD_DIR/desktop-agent/cmd/halvex-vpn/halvex-vpn
ctl=$repo/sandbox/e2e/agentctl.py

say() { printf '%s\n' "$*"; }
step() { printf '\n== %s\n' "$*"; }
detail() { printf '   %s\n' "$*"; }
die() {
  printf '\ndemo: %s\n' "$*" >&2
  exit 1
}
world() { bash "$repo/sandbox/world.sh" "$@"; }

# One member of one of the agent's compact answers (strings without quotes).
member() {
  local re="\"$1\":(\"([^\"\\\\]|\\\\.)*\"|[^,}]*)" v
  [[ $2 =~ $re ]] || return 0
  v=${BASH_REMATCH[1]}
  [[ $v == \"*\" ]] && v=${v:1:${#v}-2}
  printf '%s' "$v"
}
req() { python3 "$ctl" send "$HALVEX_SOCKET" "$1" --timeout "${2:-60}"; }

agent_pid=
world_raised=
stop_agent() {
  [ -n "$agent_pid" ] || return 0
  local i
  kill -TERM "$agent_pid" 2>/dev/null || true
  for ((i = 0; i < 200; i++)); do
    kill -0 "$agent_pid" 2>/dev/null || break
    [ "$(cut -d' ' -f3 "/proc/$agent_pid/stat" 2>/dev/null)" = Z ] && break
    sleep 0.1
  done
  kill -KILL "$agent_pid" 2>/dev/null || true
  wait "$agent_pid" 2>/dev/null || true
  agent_pid=
}

finish() {
  local rc=$?
  trap - EXIT INT TERM
  if [ $rc -ne 0 ] && [ -n "${agent_log:-}" ] && [ -s "$agent_log" ]; then
    printf '\n-- agent log (last lines)\n' >&2
    tail -n 20 "$agent_log" >&2
  fi
  if [ -n "$agent_pid" ] || [ -n "$world_raised" ]; then
    step "Tear-down"
    if [ -n "$agent_pid" ]; then
      stop_agent
      detail "agent stopped"
    fi
    if [ -n "$world_raised" ]; then
      if world down >/dev/null 2>&1; then detail "sandbox world removed"; else detail "world.sh down failed"; fi
    fi
  fi
  if [ $rc -eq 0 ]; then say $'\nDemo finished: connected, used the tunnel, disconnected, cleaned up.'; else say $'\nDemo FAILED (see above); everything it raised has been removed.' >&2; fi
  exit $rc
}
trap finish EXIT
trap 'exit 130' INT TERM

[ "$(id -u)" -eq 0 ] || die "run as root: the sandbox uses network namespaces and the agent changes routes"

say "Halvex VPN demo: the agent connects to a WireGuard gateway inside a sandbox of network namespaces."

step "1. Dependencies (scripts/install-deps.sh)"
bash scripts/install-deps.sh
detail "all Debian packages present"

step "2. Build (scripts/build.sh into $BUILD_DIR/)"
build_log=$(mktemp /tmp/halvex-demo-build.XXXXXX)
# Only what the demo runs; the test suite builds the rest.
if ! BUILD_TARGETS="halvex-vpn halvex-sandbox-controlplane" bash scripts/build.sh >"$build_log" 2>&1; then
  tail -n 30 "$build_log" >&2
  die "build failed (full log: $build_log)"
fi
rm -f "$build_log"
detail "built $BUILD_DIR/desktop-agent/cmd/halvex-vpn/halvex-vpn and the sandbox's control plane"

step "3. Sandbox world (namespaces ${HALVEX_SANDBOX_PREFIX}*)"
world down >/dev/null 2>&1 || true  # what an interrupted demo may have left
world_raised=1
world up >/dev/null 2>&1 || die "the sandbox world did not come up (run sandbox/world.sh up to see why)"
set -a
# shellcheck disable=SC1090 # written by world.sh up
. "$(world env-path)"
set +a
cx() { ip netns exec "$HX_NS_CLIENT" "$@"; }
detail "client $HX_CLIENT_ADDR behind the ISP router (public $HX_ISP_PUBLIC_ADDR)"
detail "VPN gateway $HX_GW_ENDPOINT (wireguard-go), control plane $HX_CONTROLPLANE_URL"
before_ip=$(cx curl -s --max-time 5 "$HALVEX_PUBLIC_IP_URL" || true)
before_name=$(cx getent hosts "$HX_TEST_NAME" | awk '{ print $1 }' || true)
detail "without VPN: public address $before_ip, $HX_TEST_NAME -> $before_name (the ISP's DNS $HX_INET_DNS)"

step "4. Agent (halvex-vpn daemon in $HX_NS_CLIENT)"
agent_log=$HX_LOG_DIR/agent.log
cx env HALVEX_SUPPORT_DIR="$HALVEX_SUPPORT_DIR" HALVEX_SOCKET="$HALVEX_SOCKET" \
  HALVEX_PUBLIC_IP_URL="$HALVEX_PUBLIC_IP_URL" "$agent_bin" daemon >>"$agent_log" 2>&1 </dev/null &
agent_pid=$!
python3 "$ctl" wait "$HALVEX_SOCKET" --timeout 15 >/dev/null || die "the agent did not answer on $HALVEX_SOCKET"
detail "running (pid $agent_pid), socket $HALVEX_SOCKET"
detail "GET_STATUS    -> $(req '{"type":"GET_STATUS"}' 5)"
detail "GET_LOCATIONS -> $(req '{"type":"GET_LOCATIONS"}' 20)"

step "5. Connect ($location)"
t0=${EPOCHREALTIME/./}
answer=$(req "{\"type\":\"CONNECT\",\"location\":\"$location\"}" 60) || die "no answer to CONNECT"
t1=${EPOCHREALTIME/./}
detail "CONNECT -> $answer ($(((t1 - t0) / 1000)) ms)"
[ "$(member success "$answer")" = true ] || die "the connection failed: $(member error "$answer")"
# The public address arrives a moment after the connection (the agent asks the echo service).
status=$(python3 "$ctl" wait "$HALVEX_SOCKET" --member publicIp --timeout 10 || req '{"type":"GET_STATUS"}' 5)
detail "STATUS  -> $status"
detail "state $(member state "$status"), city $(member city "$status"), public address $(member publicIp "$status")" \
  "(gateway $(member gatewayId "$status")), received $(member rxBytes "$status") B, sent $(member txBytes "$status") B"
[ "$(member state "$status")" = CONNECTED ] || die "the agent is not CONNECTED"
[ "$(member publicIp "$status")" = "$HX_GW_PUBLIC_ADDR" ] || die "the outside world does not see the gateway's address"

step "6. Through the tunnel"
tun=$(ip -n "$HX_NS_CLIENT" -o link show | awk -F': ' '$2 ~ /^utun/ { print $2; exit }')
tun_addr=$(ip -n "$HX_NS_CLIENT" -o -4 addr show dev "$tun" | awk '{ print $4 }')
detail "interface $tun $tun_addr; the client's resolver now says: $(grep -v '^#' "$HX_CLIENT_RESOLV" | tr '\n' ' ')"
name=$(cx getent hosts "$HX_TEST_NAME" | awk '{ print $1 }' || true)
detail "$HX_TEST_NAME -> $name (the tunnel's DNS $HX_TUNNEL_DNS; the ISP's DNS says $before_name)"
for ((i = 0; i < 20; i++)); do
  seen=$(grep "query\[A\] $HX_TEST_NAME from ${tun_addr%/*}\$" "$HX_GW_DNS_LOG" | tail -n 1) && break
  sleep 0.1
done
detail "the gateway's DNS log: ${seen#*: }"
[ "$name" = "$HX_TEST_NAME_TUNNEL_ADDR" ] || die "the name was not resolved by the tunnel's DNS"
got=$(cx curl -s --max-time 60 -o /dev/null -w '%{size_download} %{remote_ip} %{time_total}' \
  "$HX_DOWNLOAD_URL$download_bytes") || die "the download through the tunnel failed"
read -r size from secs <<<"$got"
detail "download $HX_DOWNLOAD_URL$download_bytes: $size bytes from $from in ${secs} s"
[ "$size" = "$download_bytes" ] || die "the download is incomplete"
status=$(req '{"type":"GET_STATUS"}' 5)
detail "STATUS  -> received $(member rxBytes "$status") B, sent $(member txBytes "$status") B, last handshake $(member handshakeAt "$status")"

step "7. Disconnect"
answer=$(req '{"type":"DISCONNECT"}' 30) || die "no answer to DISCONNECT"
detail "DISCONNECT -> $answer"
detail "STATUS     -> $(req '{"type":"GET_STATUS"}' 5)"
after_ip=$(cx curl -s --max-time 5 "$HALVEX_PUBLIC_IP_URL" || true)
after_name=$(cx getent hosts "$HX_TEST_NAME" | awk '{ print $1 }' || true)
detail "back without VPN: public address $after_ip, $HX_TEST_NAME -> $after_name, resolver: $(tr '\n' ' ' <"$HX_CLIENT_RESOLV")"
[ "$after_ip" = "$HX_ISP_PUBLIC_ADDR" ] || die "the client's traffic does not leave through the ISP again"
