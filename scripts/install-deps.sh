#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the sandbox and the
# benchmarks need. Safe to run again; does nothing when all are present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  # The suite's compiler cache, which the package test's build reads from.
  ccache
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libssl-dev libsodium-dev libcurl4-openssl-dev nlohmann-json3-dev libcpp-httplib-dev
  # Desktop app: Qt 6 (Core, Gui, Widgets, Concurrent, Test; the offscreen
  # platform for tests comes with libqt6gui6) and QCoro's coroutine support.
  qt6-base-dev libqt6concurrent6 libqt6test6 libqt6gui6 libqt6dbus6 qcoro-qt6-dev
  # The session bus the notification test raises (dbus-daemon --session).
  dbus-daemon
  # The agent speaks to systemd-resolved through sd-bus; the test of that
  # boots a real systemd in a container whose Debian root it builds once.
  libsystemd-dev systemd-container debootstrap
  wireguard-go wireguard-tools
  # The macOS type-check: Debian's clang against a macOS header sysroot, and
  # its Mach-O linker.
  clang-19 lld-19
  iproute2 util-linux bsdutils nftables iperf3 dnsmasq-base procps psmisc iputils-ping dnsutils curl python3
  # The package: CPack's dependency list, lintian, the launcher check, the
  # setup's privilege prompt.
  dpkg-dev lintian desktop-file-utils pkexec
  # The app's flags need a colour-emoji font; its end-to-end test runs it under
  # Xvfb with a real X tray, drives it with xdotool and keeps screenshots;
  # a real notification daemon shows what the app tells, dbus-monitor records it.
  fonts-noto-color-emoji xvfb trayer xdotool x11-utils x11-apps imagemagick dunst dbus-bin
  # The native host's test through a real browser's native-messaging channel.
  chromium openssl
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: run as root to install: ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # No recommends: wireguard would otherwise pull in a kernel image.
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
