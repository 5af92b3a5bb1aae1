# Shared by the end-to-end tests (sourced): a sandbox world of their own, the
# real agent running in its client namespace, the control-socket exchanges, and
# snapshots of the client's network to prove that everything is put back.
#
#   e2e_init AGENT_PROGRAM CONTROLPLANE_PROGRAM
#
# Exits 77 (skipped) when not root or when a tool is missing. Every wait is
# bounded; the world and the agent are removed on exit, also after a failure.
# shellcheck shell=bash

e2e_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
sandbox_dir=$(cd "$e2e_dir/.." && pwd)
ctl=$e2e_dir/agentctl.py

e2e_skip() {
  echo "SKIP: $*"
  exit 77
}

world() { "$sandbox_dir/world.sh" "$@"; }
cx() { ip netns exec "$HX_NS_CLIENT" "$@"; }

# ---------------------------------------------------------------- checks

. "$e2e_dir/../checks.sh"
matches() {
  [[ $1 =~ $2 ]] && return 0
  echo "     got '$1', want a match of /$2/"
  return 1
}
same_file() {
  cmp -s "$1" "$2" && return 0
  diff -u "$1" "$2" | sed 's/^/     /' | head -n 30
  return 1
}
# Retries "$@" for up to $1 seconds, 100 ms apart.
poll() {
  local i n=$(($1 * 10))
  shift
  for ((i = 0; i < n; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  "$@"
}
# A step the rest of the test depends on: stop here.
must() {
  local what=$1
  shift
  if "$@"; then
    echo "ok   $what"
  else
    echo "FAIL $what (cannot go on)"
    failures=$((failures + 1))
    exit 1
  fi
}

# ---------------------------------------------------------------- set-up and tear-down

e2e_finish() {
  local rc=$? job
  agent_kill
  # Helpers a test left running in the background (recorders, traffic).
  for job in $(jobs -p); do kill "$job" 2>/dev/null; done
  if [ $failures -ne 0 ] || [ $rc -ne 0 ]; then
    if [ -n "${agent_log:-}" ] && [ -f "$agent_log" ]; then
      echo "--- agent log"
      tail -n 40 "$agent_log"
    fi
    if [ -n "${HX_LOG_DIR:-}" ] && [ -d "$HX_LOG_DIR" ]; then
      for f in "$HX_LOG_DIR"/*.log; do
        if [ ! -s "$f" ] || [ "$f" = "${agent_log:-}" ]; then continue; fi
        echo "--- $(basename "$f") (last lines)"
        tail -n 10 "$f"
      done
    fi
  fi
  world down >/dev/null 2>&1 || echo "world down failed"
  rm -rf "${snap:-/nonexistent-e2e}"
  echo "$failures failure(s)"
  [ $failures -eq 0 ] && [ $rc -eq 0 ] && exit 0
  exit 1
}

e2e_init() {
  [ "$(id -u)" -eq 0 ] || e2e_skip "needs root for network namespaces"
  local t
  for t in ip nft wg wireguard-go dnsmasq curl dig getent setsid cmp diff python3; do
    command -v "$t" >/dev/null 2>&1 || e2e_skip "missing tool: $t (scripts/install-deps.sh installs it)"
  done
  [ -c /dev/net/tun ] || e2e_skip "no /dev/net/tun"
  [ -d /proc/sys/net/ipv6 ] || e2e_skip "no IPv6 in this kernel"
  if [ -z "${1:-}" ] || [ ! -x "$1" ] || [ -z "${2:-}" ] || [ ! -x "$2" ]; then
    echo "usage: $(basename "$0") AGENT_PROGRAM CONTROLPLANE_PROGRAM" >&2
    exit 2
  fi
  agent_bin=$1
  # A world of their own: a demo world (hx-) keeps running untouched.
  # HALVEX_E2E_PREFIX moves it aside from another end-to-end world; a test may
  # also pick its prefix and state directory before calling e2e_init.
  local default_prefix=${HALVEX_E2E_PREFIX:-hxe-}
  export HALVEX_SANDBOX_PREFIX=${e2e_prefix:-$default_prefix}
  export HALVEX_SANDBOX_DIR=${e2e_state_dir:-/run/halvex-sandbox-e2e${HALVEX_E2E_PREFIX:+-${HALVEX_E2E_PREFIX%-}}}
  export HALVEX_SANDBOX_CONTROLPLANE=$2
  snap=$(mktemp -d)
  trap e2e_finish EXIT
  trap 'exit 1' INT TERM
  # A world left over from an interrupted run may hold an older agent's state.
  world down >/dev/null 2>&1
  must "the sandbox world comes up" world up
  set -a
  # shellcheck disable=SC1090 # written by world.sh up
  . "$(world env-path)"
  set +a
  agent_log=$HX_LOG_DIR/agent.log
  backup_file=$HALVEX_SUPPORT_DIR/dns-backup.json
}

# ---------------------------------------------------------------- the agent

agent_pid=
agent_env=()  # more NAME=VALUE settings for the agent, e.g. test hooks
# Starts the agent in the client namespace and waits until its socket answers.
agent_start() {
  ip netns exec "$HX_NS_CLIENT" env HALVEX_SUPPORT_DIR="$HALVEX_SUPPORT_DIR" HALVEX_SOCKET="$HALVEX_SOCKET" \
    HALVEX_PUBLIC_IP_URL="$HALVEX_PUBLIC_IP_URL" "${agent_env[@]}" "$agent_bin" daemon >>"$agent_log" 2>&1 </dev/null &
  agent_pid=$!
  "$ctl" wait "$HALVEX_SOCKET" --timeout 15 >/dev/null
}

# An exited child stays a zombie until waited for; that counts as gone.
alive() {
  local st
  st=$(sed -E 's/^.*\) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1) || return 1
  [ -n "$st" ] && [ "$st" != Z ] && [ "$st" != X ]
}

# Waits up to $1 seconds for the agent to exit; sets agent_rc (255: still running).
# Quiet: bash would report a killed job on standard error.
agent_wait_exit() {
  local i
  agent_rc=255
  [ -n "$agent_pid" ] || return 1
  for ((i = 0; i < $1 * 10; i++)); do
    alive "$agent_pid" || break
    sleep 0.1
  done
  alive "$agent_pid" && return 1
  wait "$agent_pid"
  # shellcheck disable=SC2034 # read by the tests
  agent_rc=$?
  agent_pid=
} 2>/dev/null

agent_signal() { [ -n "$agent_pid" ] && kill "-$1" "$agent_pid"; }

agent_kill() {
  [ -n "$agent_pid" ] || return 0
  kill -KILL "$agent_pid"
  agent_wait_exit 5
} 2>/dev/null

# One exchange on the control socket; $2 bounds the wait for the answer.
req() { "$ctl" send "$HALVEX_SOCKET" "$1" --timeout "${2:-60}"; }
status() { req '{"type":"GET_STATUS"}' 5; }
# One member of one of the agent's answers (a flat, compact JSON object): a
# string without its quotes (escapes kept), anything else as written. Fails
# when absent.
field() {
  local re="\"$1\":(\"([^\"\\\\]|\\\\.)*\"|[^,}]*)" v
  [[ $2 =~ $re ]] || return 1
  v=${BASH_REMATCH[1]}
  [[ $v == \"*\" ]] && v=${v:1:${#v}-2}
  printf '%s\n' "$v"
}
log_count() { grep -cF -- "$1" "$agent_log"; }
# Polls GET_STATUS for up to $2 seconds until member $1 is present; prints the
# last status.
status_with() { "$ctl" wait "$HALVEX_SOCKET" --member "$1" --timeout "$2" || status; }

# ---------------------------------------------------------------- the client's network

routes4() { ip -n "$HX_NS_CLIENT" -4 route show table all; }
# Routes learnt from router advertisements carry a running lifetime.
routes6() { ip -n "$HX_NS_CLIENT" -6 route show table all | sed -E 's/ expires [0-9]+sec//'; }
ipv6_switches() { cx sh -c 'grep -H . /proc/sys/net/ipv6/conf/*/disable_ipv6'; }
interfaces() { ip -n "$HX_NS_CLIENT" -o link show | awk -F': ' '{ print $2 }' | sed 's/@.*//'; }
tunnel_if() { interfaces | grep '^utun' | head -n 1; }
echo_address() { cx curl -s --max-time 5 "$HALVEX_PUBLIC_IP_URL"; }
resolved() { cx getent hosts "$HX_TEST_NAME" | awk '{ print $1 }'; }

# Records the client's network under the name $1.
snapshot() {
  cp "$HX_CLIENT_RESOLV" "$snap/$1.resolv"
  routes4 >"$snap/$1.routes4"
  routes6 >"$snap/$1.routes6"
  ipv6_switches >"$snap/$1.ipv6"
  interfaces >"$snap/$1.links"
}

same_routes4() { routes4 >"$snap/now.routes4" && same_file "$snap/$1.routes4" "$snap/now.routes4"; }
# The same, but a host route to the gateway may remain (one a crash left behind).
same_routes4_but_gateway_route() {
  routes4 | grep -v "^$HX_GW_PUBLIC_ADDR via " >"$snap/now.routes4"
  same_file "$snap/$1.routes4" "$snap/now.routes4"
}
# IPv6 switched on again gets its address and routes back with the router's
# next advertisement, a moment later (the router advertises every 10 s at most
# and answers solicitations at once).
same_routes6() {
  local i
  for ((i = 0; i < 200; i++)); do
    routes6 >"$snap/now.routes6"
    cmp -s "$snap/$1.routes6" "$snap/now.routes6" && return 0
    sleep 0.1
  done
  same_file "$snap/$1.routes6" "$snap/now.routes6"
}
same_switches() { ipv6_switches >"$snap/now.ipv6" && same_file "$snap/$1.ipv6" "$snap/now.ipv6"; }
same_interfaces() { interfaces >"$snap/now.links" && same_file "$snap/$1.links" "$snap/now.links"; }
# The agent's firewall table that blocks IPv6 outside the tunnel.
ipv6_table() { cx nft list table inet halvex_ipv6 >/dev/null 2>&1; }
no_ipv6_table() { ! ipv6_table; }
# IPv6 to the ISP's router (the client's IPv6 default gateway, link-local).
isp_router6() { ip -n "$HX_NS_CLIENT" -6 route show default | awk '/ via / { print $3; exit }'; }
ping_isp6() {
  local gw
  gw=$(isp_router6)
  [ -n "$gw" ] && cx ping -6 -n -c 1 -W 2 -I "$HX_CLIENT_IF" "$gw" >/dev/null 2>&1
}
isp6_blocked() { ! ping_isp6; }
# After the block, neighbour discovery of the router starts afresh and its
# first answer may come late on a busy machine: a few tries, 2 s each at most.
ping_isp6_again() {
  local i
  for i in 1 2 3 4 5; do ping_isp6 && return 0; done
  return 1
}

# Everything the agent changes is as in snapshot $1 ($3 = keep-gateway-route:
# a host route to the gateway may remain).
check_restored() {
  local label=$2
  check "$label: resolver file byte-identical" same_file "$snap/$1.resolv" "$HX_CLIENT_RESOLV"
  if [ "${3:-}" = keep-gateway-route ]; then
    check "$label: IPv4 routes as before (a gateway host route aside)" same_routes4_but_gateway_route "$1"
  else
    check "$label: IPv4 routes as before" same_routes4 "$1"
  fi
  check "$label: disable_ipv6 values as before" same_switches "$1"
  check "$label: IPv6 routes as before" same_routes6 "$1"
  check "$label: no tunnel interface" same_interfaces "$1"
  check "$label: no IPv6 firewall table" no_ipv6_table
  check "$label: no dns-backup.json" test ! -e "$backup_file"
}
