#!/usr/bin/env bash
# A peer that dies mid-session and comes back with the same keys gets a working
# tunnel again:
#   restart.sh --stable IMPL --restarted IMPL
# Side a (stable) keeps running with its old session; side b is killed with
# SIGKILL (no goodbye) and started again. Twice:
#   1. the restarted side sends first: a must accept a fresh handshake from a
#      peer it still holds a session with;
#   2. the stable side sends first: its packets under the stale session are
#      dropped by b, and a must notice the silence and handshake again
#      (keepalive timeout + rekey timeout, about 15 s).
set -euo pipefail
. "$(dirname "$0")/lib.sh"

usage() { echo "usage: $0 --stable IMPL --restarted IMPL" >&2; exit 2; }

impl_a="" impl_b=""
while [ $# -gt 0 ]; do
  case $1 in
    --stable) impl_a=${2:-}; shift 2 ;;
    --restarted) impl_b=${2:-}; shift 2 ;;
    *) usage ;;
  esac
done
[ -n "$impl_a" ] && [ -n "$impl_b" ] || usage
bytes=$((2 * 1024 * 1024))

# Kills side b mid-session and brings it back with the same keys and addresses.
restart_b() {
  hx_tcp_check a b "$bytes"
  hx_log "session up; killing side b ($(basename "$impl_b")) with SIGKILL"
  hx_stop b KILL
  hx_start b "$impl_b"
  hx_configure b endpoint
  hx_expect "handshake of the restarted side b" 0 "$(hx_handshake_time b)"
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
hx_log "stable a=$(basename "$impl_a"), restarted b=$(basename "$impl_b")"
hx_wait_ping a b 15

restart_b
hx_wait_ping b a 15
hx_tcp_check b a "$bytes"
hx_log "restarted side initiated: tunnel works again"

restart_b
# Bounded well past keepalive timeout + rekey timeout + retry jitter.
hx_wait_ping a b 45
hx_tcp_check a b "$bytes"
hx_log "stable side initiated: tunnel works again"
echo "PASS"
