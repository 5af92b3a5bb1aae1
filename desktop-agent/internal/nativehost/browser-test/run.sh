#!/usr/bin/env bash
# A real browser can drive the native host: headless
# Chromium loads a tiny unpacked extension that sends GET_STATUS through the
# browser's own native-messaging channel; the host relays it to a test agent
# socket and the extension posts the answer back to a loopback endpoint.
#
#   run.sh <host program> [mode argument ignored by the browser]
#
# The host program is halvex-vpn (or the tests' stand-in); everything lives in
# a temporary profile, nothing is installed on the machine.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
host=$(realpath "${1:?usage: run.sh <host program>}")
browser=${CHROMIUM:-chromium}
command -v "$browser" >/dev/null || { echo "run.sh: $browser not found" >&2; exit 2; }

work=$(mktemp -d)
harness_pid=""
browser_pid=""
cleanup() {
  if [ -n "$browser_pid" ]; then
    kill -TERM -- "-$browser_pid" 2>/dev/null || true  # the browser and its helpers
    wait "$browser_pid" 2>/dev/null || true
  fi
  [ -n "$harness_pid" ] && { kill "$harness_pid" 2>/dev/null || true; }
  # Helpers may still be closing files in the profile for a moment.
  for _ in 1 2 3 4 5; do rm -rf "$work" 2>/dev/null && break; sleep 1; done
}
trap cleanup EXIT

# A fixed key gives the unpacked extension a known ID (and so a known origin).
openssl genrsa -out "$work/ext.pem" 2048 2>/dev/null
openssl rsa -in "$work/ext.pem" -pubout -outform DER -out "$work/ext.der" 2>/dev/null
key=$(base64 -w0 "$work/ext.der")
id=$(sha256sum "$work/ext.der" | head -c32 | tr '0-9a-f' 'a-p')

python3 "$here/harness.py" "$work/agent.sock" "$work/port" 60 >"$work/summary" &
harness_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(cat "$work/port")

mkdir -p "$work/ext" "$work/profile/NativeMessagingHosts"
sed "s/__PORT__/$port/" "$here/background.js" >"$work/ext/background.js"
cat >"$work/ext/manifest.json" <<JSON
{
  "manifest_version": 3,
  "name": "Halvex bridge test",
  "version": "1.0",
  "key": "$key",
  "permissions": ["nativeMessaging"],
  "host_permissions": ["http://127.0.0.1/*"],
  "background": {"service_worker": "background.js"}
}
JSON
# The per-profile manifest folder, so the machine's own folders stay untouched.
cat >"$work/profile/NativeMessagingHosts/com.halvex.vpn.json" <<JSON
{
  "name": "com.halvex.vpn",
  "description": "Halvex VPN",
  "path": "$host",
  "type": "stdio",
  "allowed_origins": ["chrome-extension://$id/"]
}
JSON

no_sandbox=()
[ "$(id -u)" -eq 0 ] && no_sandbox=(--no-sandbox)  # the browser refuses root otherwise
HALVEX_SOCKET="$work/agent.sock" setsid "$browser" --headless=new "${no_sandbox[@]}" --disable-gpu \
  --user-data-dir="$work/profile" --no-first-run --no-default-browser-check \
  --disable-background-networking --disable-component-update --disable-sync --disable-quic \
  --disable-extensions-except="$work/ext" --load-extension="$work/ext" \
  about:blank >"$work/browser.log" 2>&1 &
browser_pid=$!

# A browser that cannot start (or dies) fails the test at once, not after the
# harness's minute.
while kill -0 "$harness_pid" 2>/dev/null && kill -0 "$browser_pid" 2>/dev/null; do sleep 0.2; done
status=0
if kill -0 "$harness_pid" 2>/dev/null; then
  sleep 2  # the extension's last post may still be on its way
  if kill -0 "$harness_pid" 2>/dev/null; then
    echo "run.sh: the browser exited before the extension answered" >&2
    kill "$harness_pid" 2>/dev/null || true
  fi
fi
wait "$harness_pid" || status=$?
harness_pid=""
cat "$work/summary"
if [ "$status" -ne 0 ]; then
  echo "--- browser log (tail) ---" >&2
  tail -n 30 "$work/browser.log" >&2
fi
exit "$status"
