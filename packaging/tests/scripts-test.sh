#!/usr/bin/env bash
# setup.sh and uninstall.sh against a scratch root (HALVEX_ROOT) with fake
# service and account tools first on PATH, and a fake agent program that
# reports a version and "restores" by removing the backup it is given.
#
#   scripts-test.sh BUILD_DIR
#
# The bundle comes from the build's own install rules (cmake --install into a
# staging directory). Needs root (the scripts insist on it); 77 otherwise.
set -euo pipefail

build=$(cd "$1" && pwd)
[ "$(id -u)" -eq 0 ] || {
  echo "skipped: setup.sh and uninstall.sh run as root"
  exit 77
}

# setup.sh installs only from a bundle whose every folder is root's and not
# writable by others: the scratch bundle must live on such a path.
for d in "$build" "$build/packaging"; do
  while [ "$d" != / ]; do
    if [ "$(stat -c %u "$d")" != 0 ] || [ $((0$(stat -c %a "$d") & 022)) != 0 ]; then
      echo "skipped: $d is not root's alone, so setup.sh would rightly refuse a bundle below it"
      exit 77
    fi
    d=$(dirname "$d")
  done
done

work=$(mktemp -d "$build/packaging/scripts-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
fails=0
fail() {
  echo "FAIL: $*" >&2
  fails=$((fails + 1))
}
expect_eq() { [ "$2" = "$3" ] || fail "$1: expected [$3], got [$2]"; }

# ------------------------------------------------------------ the bundle

stage=$work/stage
DESTDIR=$stage cmake --install "$build" >/dev/null
bundle=$(find "$stage" -path '*/agent/setup.sh' -printf '%h\n' | head -n 1)
bundle=${bundle%/agent}
[ -n "$bundle" ] || {
  echo "no agent/setup.sh among the installed files" >&2
  exit 1
}
agent_path=$(sed -n "s/^agent_path='\(.*\)'$/\1/p" "$bundle/agent/setup.sh")
[ -n "$agent_path" ] || {
  echo "setup.sh names no agent path" >&2
  exit 1
}

# The fake agent: "version" prints FAKE_VERSION; "daemon" records how it was
# started and removes the backup in its support directory, the way the real
# start-up restore does (or leaves it and logs why, with FAKE_RESTORE_FAIL).
cat >"$bundle/agent/halvex-vpn" <<'EOF'
#!/bin/sh
case $1 in
  version)
    [ -z "${FAKE_VERSION_FAIL:-}" ] || exit 1
    echo "${FAKE_VERSION:-0.2.0}"
    ;;
  daemon)
    echo "agent daemon support=$HALVEX_SUPPORT_DIR socket=$HALVEX_SOCKET backup=$(ls "$HALVEX_SUPPORT_DIR"/dns-backup.json 2>/dev/null)" >>"$FAKE_LOG"
    echo "2026/12/15 08:00:00 halvex-vpn 0.2.0 daemon started" >&2
    if [ -n "${FAKE_RESTORE_FAIL:-}" ]; then
      echo "2026/12/15 08:00:00 restore network settings from previous run: resolv.conf: read-only file system" >&2
    else
      [ ! -e "$HALVEX_SUPPORT_DIR/lockdown.json" ] || echo "agent removes the lock-down block" >>"$FAKE_LOG"
      rm -f "$HALVEX_SUPPORT_DIR/dns-backup.json" "$HALVEX_SUPPORT_DIR/lockdown.json"
    fi
    ;;
esac
EOF
chmod 0755 "$bundle/agent/halvex-vpn"

# A macOS bundle holds the same agent folder inside "Halvex VPN.app".
mac_bundle="$work/Halvex VPN.app"
mkdir -p "$mac_bundle/Contents/Resources"
cp -a "$bundle/agent" "$mac_bundle/Contents/Resources/agent"
rm "$mac_bundle/Contents/Resources/agent/halvex-vpn.service"
cp "$build/packaging/agent/com.halvex.vpn.plist" "$mac_bundle/Contents/Resources/agent/"

# ------------------------------------------------------------ fake tools

fakes=$work/fakes
mkdir -p "$fakes"
for tool in systemctl launchctl groupadd usermod groupdel; do
  cat >"$fakes/$tool" <<'EOF'
#!/bin/sh
name=$(basename "$0")
seen=
[ -e "$FAKE_ROOT$FAKE_SUPPORT/VERSION" ] && seen=" [VERSION present]"
echo "$name $*$seen" >>"$FAKE_LOG"
case " ${FAKE_FAIL:-} " in
  *" $name "* | *" $name:${1:-} "*)
    echo "$name: first complaint" >&2
    echo "$name: failed for a test" >&2
    exit 1
    ;;
esac
# groupdel of a group that is not there
[ "$name $*" = "groupdel halvex-vpn" ] && [ -n "${FAKE_NO_GROUP:-}" ] && exit 6
exit 0
EOF
done
cat >"$fakes/uname" <<'EOF'
#!/bin/sh
if [ "${1:-}" = -s ] && [ -n "${FAKE_UNAME:-}" ]; then echo "$FAKE_UNAME"; else exec /bin/uname "$@"; fi
EOF
chmod 0755 "$fakes"/*

# run ROOT SCRIPT ARGS...: runs a script of the bundle against ROOT with the
# fakes (and the VAR=value words in extra_env); leaves status, out, err and
# log (the tools' calls) behind.
extra_env=()
run() {
  local root=$1 script=$2
  shift 2
  : >"$work/log"
  set +e
  # The scratch root's own package database, never the machine's.
  env "${extra_env[@]}" PATH="$fakes:$PATH" HALVEX_ROOT="$root" FAKE_ROOT="$root" FAKE_LOG="$work/log" \
    DPKG_ADMINDIR="$root/var/lib/dpkg" \
    FAKE_SUPPORT="${FAKE_SUPPORT:-/var/lib/halvex-vpn}" \
    sh "$script" "$@" >"$work/out" 2>"$work/err"
  status=$?
  set -e
  out=$(cat "$work/out")
  err=$(cat "$work/err")
  log=$(cat "$work/log")
}
setup() { run "$1" "$bundle/agent/setup.sh" "$bundle"; }
uninstall() { run "$1" "$bundle/agent/uninstall.sh" "${@:2}"; }

# meta PATH: mode, owner and group of a file.
meta() { stat -c '%a %u:%g' "$1"; }
# listing ROOT: every path under ROOT, with its type, sorted.
listing() { (cd "$1" && find . -mindepth 1 -printf '%y %p\n' | sort); }

# system_dirs ROOT: the folders a Debian system has anyway (a running systemd
# included), so that what is left afterwards shows only our own traces.
system_dirs() {
  mkdir -p "$1/run/systemd/system" "$1/etc/systemd/system" "$1/etc/opt" "$1/usr/bin" "$1/usr/local/bin" "$1/var/lib"
}

support=/var/lib/halvex-vpn
unit=/etc/systemd/system/halvex-vpn.service
chrome=/etc/opt/chrome/native-messaging-hosts/com.halvex.vpn.json
chromium=/etc/chromium/native-messaging-hosts/com.halvex.vpn.json

# ------------------------------------------------------------ fresh install

R=$work/root1
system_dirs "$R"
before=$(listing "$R")
PKEXEC_UID=65534 setup "$R"
expect_eq "fresh setup status (stderr: $err)" "$status" 0
expect_eq "fresh setup stderr" "$err" ""
expect_eq "fresh setup tool calls" "$log" "groupadd --system -f halvex-vpn
usermod -a -G halvex-vpn nobody
systemctl daemon-reload
systemctl enable halvex-vpn.service
systemctl restart halvex-vpn.service"
expect_eq "agent program" "$(meta "$R$agent_path")" "755 0:0"
cmp -s "$bundle/agent/halvex-vpn" "$R$agent_path" || fail "the installed agent differs from the bundle's"
expect_eq "support directory" "$(meta "$R$support")" "755 0:0"
expect_eq "config.json" "$(meta "$R$support/config.json")" "600 0:0"
cmp -s "$bundle/agent/config.json.template" "$R$support/config.json" || fail "config.json is not the template"
expect_eq "VERSION" "$(meta "$R$support/VERSION")" "644 0:0"
expect_eq "VERSION content" "$(cat "$R$support/VERSION")" "0.2.0"
expect_eq "unit" "$(meta "$R$unit")" "644 0:0"
for line in "ExecStart=$agent_path daemon" "Restart=on-failure" "StandardError=journal" "WantedBy=multi-user.target"; do
  grep -qx "$line" "$R$unit" || fail "the unit lacks the line $line"
done
grep -q '^User=' "$R$unit" && fail "the unit must run the agent as root"
for m in "$chrome" "$chromium"; do
  expect_eq "manifest $m" "$(meta "$R$m")" "644 0:0"
  cmp -s "$bundle/agent/com.halvex.vpn.json" "$R$m" || fail "$m is not the bundle's manifest"
done
grep -q "\"path\": \"$agent_path\"" "$R$chrome" || fail "the manifest does not point at the installed agent"
find "$R" -name '*.new' | grep -q . && fail "temporary files left: $(find "$R" -name '*.new')"

# ------------------------------------------------------------ upgrade

echo '{"controlPlaneUrl":"https://cp.example","accessCode":"mine"}' >"$R$support/config.json"
echo "0.1.0" >"$R$support/VERSION"
FAKE_VERSION=0.3.0 SUDO_UID=0 setup "$R"
expect_eq "upgrade status (stderr: $err)" "$status" 0
expect_eq "upgrade keeps the user's config" "$(cat "$R$support/config.json")" '{"controlPlaneUrl":"https://cp.example","accessCode":"mine"}'
expect_eq "upgrade writes the new VERSION" "$(cat "$R$support/VERSION")" "0.3.0"
expect_eq "root as invoking user adds nobody to the group" "$(grep -c usermod <<<"$log" || true)" 0
SUDO_UID=65534 setup "$R"
expect_eq "SUDO_UID names the user" "$(grep usermod <<<"$log")" "usermod -a -G halvex-vpn nobody"
after_twice=$(listing "$R")
setup "$R"
expect_eq "a second identical run changes nothing" "$(listing "$R")" "$after_twice"

# ------------------------------------------------------------ failures

# Each failing step: non-zero status, exactly one line on stderr naming the
# step (and the tool's last complaint). Once the run has changed anything, no
# VERSION is left, even when an earlier run had written one; a run that fails
# before changing anything leaves the earlier installation as it was.
while IFS='|' read -r name env_assign changed want; do
  [ -n "$name" ] || continue
  R=$work/fail-$name
  system_dirs "$R"
  mkdir -p "$R$support"
  echo "0.2.0" >"$R$support/VERSION"
  read -r -a extra_env <<<"$env_assign"
  setup "$R"
  extra_env=()
  [ "$status" -ne 0 ] || fail "$name: setup succeeded"
  expect_eq "$name: lines on stderr" "$(wc -l <"$work/err")" 1
  [[ $err == "Halvex VPN setup: "*"$want"* ]] || fail "$name: stderr [$err] lacks [$want]"
  if [ "$changed" = yes ]; then
    [ -e "$R$support/VERSION" ] && fail "$name: VERSION left behind"
  else
    expect_eq "$name: the earlier VERSION" "$(cat "$R$support/VERSION")" "0.2.0"
    expect_eq "$name: tools run" "$log" ""
  fi
  find "$R" -name '*.new' | grep -q . && fail "$name: temporary files left"
done <<EOF
groupadd|FAKE_FAIL=groupadd|yes|creating the group halvex-vpn failed: groupadd: failed for a test
usermod|PKEXEC_UID=65534 FAKE_FAIL=usermod|yes|adding nobody to the group halvex-vpn failed: usermod: failed for a test
restart|FAKE_FAIL=systemctl:restart|yes|starting halvex-vpn.service failed: systemctl: failed for a test
enable|FAKE_FAIL=systemctl:enable|yes|enabling halvex-vpn.service failed
agent|FAKE_VERSION_FAIL=1|no|the agent program does not run
badversion|FAKE_VERSION=0.2;rm|no|unusable version
baduid|PKEXEC_UID=12a|yes|the invoking user id "12a" is not a number
nouser|PKEXEC_UID=4000000000|yes|no user has the id 4000000000
EOF

# Setup trusts no bundle but its own, and only when nobody but root can have
# changed what it installs; nor does it install into a folder others can
# write. Each case works on a copy of the bundle and a fresh root: a refusal
# is one line on stderr, and nothing is written.
while IFS='|' read -r name arrange want; do
  [ -n "$name" ] || continue
  R=$work/hostile-$name
  system_dirs "$R"
  hb=$work/hostile-bundle-$name/opt/halvex-vpn
  mkdir -p "$(dirname "$hb")"
  cp -a "$bundle" "$hb"
  eval "$arrange"
  before_case=$(listing "$R")
  run "$R" "$hb/agent/setup.sh" "${given:-$hb}"
  given=
  [ "$status" -ne 0 ] || fail "$name: setup succeeded"
  expect_eq "$name: lines on stderr" "$(wc -l <"$work/err")" 1
  [[ $err == "Halvex VPN setup: "*"$want"* ]] || fail "$name: stderr [$err] lacks [$want]"
  expect_eq "$name: tools run" "$log" ""
  expect_eq "$name: nothing written" "$(listing "$R")" "$before_case"
done <<'EOF_CASES'
another bundle named|given=$work/nowhere|installs only from its own bundle
another real bundle named|mkdir -p "$work/other/agent"; given=$work/other|installs only from its own bundle
world-writable agent program|chmod 0777 "$hb/agent/halvex-vpn"|agent/halvex-vpn is writable by others than root
group-writable unit|chmod 0664 "$hb/agent/halvex-vpn.service"|halvex-vpn.service is writable by others than root
agent program owned by a user|chown 65534 "$hb/agent/halvex-vpn"|agent/halvex-vpn is not owned by root
bundle folder owned by a user|chown 65534 "$hb"|opt/halvex-vpn is not owned by root
bundle folder writable by others|chmod 0777 "$hb/agent"|opt/halvex-vpn/agent is writable by others than root
agent program a link|mv "$hb/agent/halvex-vpn" "$hb/agent/real"; ln -s real "$hb/agent/halvex-vpn"|agent/halvex-vpn is not a regular file
manifest a link out of the bundle|rm "$hb/agent/com.halvex.vpn.json"; ln -s /etc/passwd "$hb/agent/com.halvex.vpn.json"|com.halvex.vpn.json is not a regular file
agent destination writable by others|chmod 0777 "$R/usr/bin"|/usr/bin is writable by others than root
agent destination owned by a user|chown 65534 "$R/usr/bin"|/usr/bin is not owned by root
EOF_CASES

# ------------------------------------------------------------ package-managed

# The package owns the agent, the unit and the manifests: setup leaves them
# alone (no second agent over the packaged one) and sees to the rest.
R=$work/root-packaged
system_dirs "$R"
mkdir -p "$R/var/lib/dpkg/info" "$R/var/lib/dpkg/updates" "$R$(dirname "$agent_path")"
printf 'Package: halvex-vpn\nStatus: install ok installed\nVersion: 0.2.0\nArchitecture: amd64\nMaintainer: Halvex <support@halvex.com>\nDescription: test\n' \
  >"$R/var/lib/dpkg/status"
printf '/.\n%s\n/lib/systemd/system/halvex-vpn.service\n' "$agent_path" >"$R/var/lib/dpkg/info/halvex-vpn.list"
printf '#!/bin/sh\n[ "$1" = version ] && echo 0.2.0-packaged\n' >"$R$agent_path"
chmod 0755 "$R$agent_path"
packaged_agent=$(cat "$R$agent_path")
PKEXEC_UID=65534 setup "$R"
expect_eq "packaged setup (stderr: $err)" "$status" 0
expect_eq "packaged setup tool calls" "$log" "groupadd --system -f halvex-vpn
usermod -a -G halvex-vpn nobody
systemctl daemon-reload
systemctl enable halvex-vpn.service
systemctl restart halvex-vpn.service"
expect_eq "the packaged agent is left as it is" "$(cat "$R$agent_path")" "$packaged_agent"
expect_eq "VERSION is the packaged agent's" "$(cat "$R$support/VERSION")" "0.2.0-packaged"
for f in "$unit" "$chrome" "$chromium"; do
  [ -e "$R$f" ] && fail "packaged setup wrote $f, which the package owns"
done
HALVEX_SETUP_SERVICE=package setup "$R"
expect_eq "setup from the package's postinst (stderr: $err)" "$status" 0
expect_eq "from postinst the service is the maintainer scripts' business" "$log" "groupadd --system -f halvex-vpn"
uninstall "$R"
expect_eq "packaged uninstall (stderr: $err)" "$status" 0
expect_eq "packaged uninstall runs no service tool" "$log" ""
expect_eq "packaged uninstall leaves the package's agent" "$(cat "$R$agent_path")" "$packaged_agent"
[ -e "$R$support/VERSION" ] && fail "packaged uninstall left VERSION"

# ------------------------------------------------------------ no systemd running

R=$work/root-nosystemd
mkdir -p "$R"
setup "$R"
expect_eq "setup without systemd (stderr: $err)" "$status" 0
expect_eq "without systemd the unit is only enabled" "$log" "groupadd --system -f halvex-vpn
systemctl enable halvex-vpn.service"
[[ $out == *"setsid -f $agent_path daemon"* ]] || fail "no word on how to start the agent without systemd: [$out]"
expect_eq "VERSION without systemd" "$(cat "$R$support/VERSION")" "0.2.0"

# ------------------------------------------------------------ uninstall

R=$work/root1
uninstall "$R"
expect_eq "uninstall status (stderr: $err)" "$status" 0
expect_eq "uninstall tool calls" "$log" "systemctl disable --now halvex-vpn.service [VERSION present]
systemctl daemon-reload"
expect_eq "after uninstall only the configuration stays" "$(listing "$R")" "$( (echo "$before" && echo "d ./var/lib/halvex-vpn" && echo "f ./var/lib/halvex-vpn/config.json") | sort)"
uninstall "$R"
expect_eq "second uninstall (stderr: $err)" "$status" 0
echo secret >"$R$support/device.key"
uninstall "$R" --purge
expect_eq "purge status (stderr: $err)" "$status" 0
expect_eq "purge removes the group" "$(grep groupdel <<<"$log")" "groupdel halvex-vpn"
expect_eq "after purge the root is as before" "$(listing "$R")" "$before"
FAKE_NO_GROUP=1 uninstall "$R" --purge
expect_eq "purge with the group already gone (stderr: $err)" "$status" 0
uninstall "$R" --keep
if [ "$status" -eq 0 ] || [[ $err != *"usage: uninstall.sh [--purge]" ]]; then fail "unknown option accepted: [$err]"; fi

# The browsers' own folders stay when something else is in them.
R=$work/root-browser
system_dirs "$R"
mkdir -p "$R/etc/chromium/native-messaging-hosts"
echo '{}' >"$R/etc/chromium/native-messaging-hosts/other.json"
before=$(listing "$R")
setup "$R"
uninstall "$R" --purge
expect_eq "a browser's other manifest survives" "$(listing "$R")" "$before"

# A backup of the network settings: the agent's own start-up restores it
# before anything is removed, from a scratch support directory.
R=$work/root-backup
system_dirs "$R"
setup "$R"
echo '{"resolvConf":"x"}' >"$R$support/dns-backup.json"
uninstall "$R"
expect_eq "uninstall with a backup (stderr: $err)" "$status" 0
first=$(sed -n 1p <<<"$log")
second=$(sed -n 2p <<<"$log")
expect_eq "the service stops first" "$first" "systemctl disable --now halvex-vpn.service [VERSION present]"
[[ $second == "agent daemon support=$R$support/.restore."*" socket=$R$support/.restore."*"/restore.sock backup=$R$support/.restore."*"/dns-backup.json" ]] ||
  fail "the agent's restore did not run next on a copy of the backup: [$second]"
[ -e "$R$support/dns-backup.json" ] && fail "the backup is still there after the restore"
find "$R$support" -name '.restore.*' | grep -q . && fail "the scratch directory is left behind"
[ -e "$R$agent_path" ] && fail "the agent program is still there"

# A lock-down block that a stop left in place while the tunnel was wanted: the
# agent's start-up, with lock-down off, removes it from a scratch directory.
R=$work/root-block
system_dirs "$R"
setup "$R"
echo '{"controlPlaneIPs":[]}' >"$R$support/lockdown.json"
echo 'table inet halvex_lockdown {}' >"$R$support/lockdown.rules"
uninstall "$R"
expect_eq "uninstall with a lock-down block (stderr: $err)" "$status" 0
expect_eq "the agent removed the block" "$(sed -n 3p <<<"$log")" "agent removes the lock-down block"
[ -e "$R$support/lockdown.json" ] && fail "the lock-down record is still there after the uninstall"
[ -e "$R$support/lockdown.rules" ] && fail "the lock-down rules are still there after the uninstall"
find "$R$support" -name '.restore.*' | grep -q . && fail "the scratch directory is left behind"

# A restore that fails stops the uninstall with the agent's reason and keeps
# what a later attempt needs.
R=$work/root-restore-fails
system_dirs "$R"
setup "$R"
echo '{"resolvConf":"x"}' >"$R$support/dns-backup.json"
FAKE_RESTORE_FAIL=1 uninstall "$R"
[ "$status" -ne 0 ] || fail "uninstall succeeded although the restore failed"
expect_eq "failed restore: stderr" "$err" "Halvex VPN uninstall: the network settings could not be restored: restore network settings from previous run: resolv.conf: read-only file system"
[ -e "$R$support/dns-backup.json" ] || fail "the backup was removed although the restore failed"
[ -e "$R$agent_path" ] || fail "the agent program was removed although the restore failed"
find "$R$support" -name '.restore.*' | grep -q . && fail "the scratch directory is left behind after a failed restore"

# ------------------------------------------------------------ hand-started agents

# Where no service manager started it, a running agent daemon is stopped by
# the uninstall (SIGTERM, so it restores the network itself); the same
# program running as a browser's host is left alone. The stand-in for the
# agent program is Python under the agent's name, running the script its
# first argument names.
state() { awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null || echo gone; }
R=$work/root-hand
system_dirs "$R"
setup "$R"
cp -L /usr/bin/python3 "$R$agent_path"
mkdir -p "$work/hand"
printf 'import time\nfor _ in range(600): time.sleep(0.1)\n' >"$work/hand/daemon"
cp "$work/hand/daemon" "$work/hand/native-host"
(cd "$work/hand" && exec "$R$agent_path" daemon) &
hand_daemon=$!
(cd "$work/hand" && exec "$R$agent_path" native-host) &
hand_host=$!
i=0
while [ $i -lt 100 ] && { [ "$(readlink "/proc/$hand_daemon/exe")" != "$R$agent_path" ] ||
  [ "$(readlink "/proc/$hand_host/exe")" != "$R$agent_path" ]; }; do
  sleep 0.1
  i=$((i + 1))
done
# An ended child is a zombie, or gone once the shell has reaped it.
running() { case $(state "$1") in Z | gone) return 1 ;; esac; }
running $hand_daemon && running $hand_host || fail "the stand-ins did not start"
uninstall "$R"
expect_eq "uninstall with a hand-started daemon (stderr: $err)" "$status" 0
running $hand_daemon && fail "the hand-started daemon still runs after the uninstall"
running $hand_host || fail "the uninstall stopped a browser's host"
kill -TERM "$hand_host" 2>/dev/null || true
wait "$hand_daemon" "$hand_host" 2>/dev/null || true

# Another account's process running the agent program as "daemon", stopped
# so that it can never end: not waited for, not signalled (it was: the
# removal then took a minute and killed it).
if command -v setpriv >/dev/null; then
  R=$work/root-user
  system_dirs "$R"
  setup "$R"
  cp -L /usr/bin/python3 "$R$agent_path"
  chmod 0755 "$R$agent_path"
  d=$(dirname "$R$agent_path")
  while [ "$d" != / ]; do
    chmod o+x "$d"
    d=$(dirname "$d")
  done
  chmod 0755 "$work/hand"
  chmod 0644 "$work/hand/daemon"
  (cd "$work/hand" && exec setpriv --reuid=65534 --regid=65534 --clear-groups "$R$agent_path" daemon) &
  user_daemon=$!
  i=0
  while [ $i -lt 100 ] && [ "$(readlink "/proc/$user_daemon/exe" 2>/dev/null)" != "$R$agent_path" ]; do
    sleep 0.1
    i=$((i + 1))
  done
  kill -STOP "$user_daemon"
  running $user_daemon || fail "the account's stand-in did not start"
  uninstall "$R"
  expect_eq "uninstall beside another account's stopped daemon (stderr: $err)" "$status" 0
  expect_eq "the account's process after the uninstall" "$(state "$user_daemon")" T
  [[ $out == *"did not stop within"* ]] && fail "the uninstall waited for another account's process"
  kill -KILL "$user_daemon" 2>/dev/null || true
  wait "$user_daemon" 2>/dev/null || true
fi

# ------------------------------------------------------------ macOS

R=$work/root-mac
mkdir -p "$R"
before=$(listing "$R")
mac_support="/Library/Application Support/Halvex VPN"
FAKE_UNAME=Darwin FAKE_SUPPORT=$mac_support PKEXEC_UID=65534 run "$R" "$mac_bundle/Contents/Resources/agent/setup.sh" "$mac_bundle"
expect_eq "macOS setup (stderr: $err)" "$status" 0
expect_eq "macOS tool calls" "$log" "launchctl bootout system/com.halvex.vpn
launchctl enable system/com.halvex.vpn
launchctl bootstrap system $R/Library/LaunchDaemons/com.halvex.vpn.plist"
plist=$R/Library/LaunchDaemons/com.halvex.vpn.plist
expect_eq "launchd property list" "$(meta "$plist")" "644 0:0"
for want in "<string>$agent_path</string>" "<string>daemon</string>" "<key>KeepAlive</key>" "<key>RunAtLoad</key>"; do
  grep -qF "$want" "$plist" || fail "the property list lacks $want"
done
expect_eq "macOS config.json" "$(meta "$R$mac_support/config.json")" "600 0:0"
expect_eq "macOS VERSION" "$(cat "$R$mac_support/VERSION")" "0.2.0"
for m in "/Library/Google/Chrome/NativeMessagingHosts/com.halvex.vpn.json" \
  "/Library/Application Support/Chromium/NativeMessagingHosts/com.halvex.vpn.json"; do
  expect_eq "macOS manifest $m" "$(meta "$R$m")" "644 0:0"
done
FAKE_UNAME=Darwin run "$R" "$mac_bundle/Contents/Resources/agent/uninstall.sh" --purge
expect_eq "macOS uninstall (stderr: $err)" "$status" 0
expect_eq "macOS uninstall tool calls" "$log" "launchctl bootout system/com.halvex.vpn"
# Empty parent folders the setup made (/Library/LaunchDaemons and the like)
# belong to the system on a Mac; only our own files must be gone.
left=$(cd "$R" && find . -type f)
expect_eq "macOS files left after purge" "$left" ""

# ------------------------------------------------------------ desktop files

desktop=$build/packaging/desktop
bundle_dir=${bundle#"$stage"}
if command -v desktop-file-validate >/dev/null; then
  out=$(desktop-file-validate "$desktop/halvex-vpn.desktop" "$desktop/autostart/halvex-vpn.desktop" 2>&1) ||
    fail "desktop-file-validate: $out"
fi
grep -qx "Exec=$bundle_dir/bin/halvex-vpn-app" "$desktop/halvex-vpn.desktop" || fail "the launcher does not start the bundle's app"
grep -qx "Exec=$bundle_dir/bin/halvex-vpn-app --background" "$desktop/autostart/halvex-vpn.desktop" ||
  fail "the autostart entry does not start the app with --background"
# The polkit action must match exactly what the app runs: pkexec /bin/sh <bundle>/agent/setup.sh.
got=$(python3 - "$desktop/com.halvex.vpn.policy" <<'PY'
import sys, xml.etree.ElementTree as ET
a = ET.parse(sys.argv[1]).getroot().find("action")
notes = {n.get("key"): n.text for n in a.findall("annotate")}
print(notes.get("org.freedesktop.policykit.exec.path"), notes.get("org.freedesktop.policykit.exec.argv1"),
      a.find("defaults/allow_active").text)
PY
)
expect_eq "polkit action" "$got" "/bin/sh $bundle_dir/agent/setup.sh auth_admin"

if [ "$fails" -ne 0 ]; then
  echo "$fails check(s) failed" >&2
  exit 1
fi
echo "setup and uninstall: all checks passed"
