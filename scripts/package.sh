#!/usr/bin/env bash
# Builds the Debian package from the install rules (CPack) and checks it with
# lintian. The package lands in build/package/ (BUILD_DIR overrides build/).
#
#   bash scripts/package.sh [CMAKE_OPTION...]
#
# Options go to CMake, e.g. the control plane and access code written into
# the configuration template:
#   bash scripts/package.sh -DHALVEX_CONTROL_PLANE_URL=https://cp.example -DHALVEX_ACCESS_CODE=...
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}

bash scripts/install-deps.sh
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" "$@" >/dev/null
# Only what goes into the package; the desktop app when this tree has it.
targets=(halvex-vpn halvex-vpn-doc)
if cmake --build "$build_dir" --target help | grep -q '^halvex-vpn-app:'; then targets+=(halvex-vpn-app); fi
cmake --build "$build_dir" --target "${targets[@]}"
out=$(cd "$build_dir" && cpack --config CPackConfig.cmake) || {
  printf '%s\n' "$out" >&2
  exit 1
}
deb=$(printf '%s\n' "$out" | sed -n 's/^CPack: - package: \(.*\.deb\) generated\.$/\1/p')
[ -n "$deb" ] || {
  printf '%s\npackage: CPack named no .deb\n' "$out" >&2
  exit 1
}
# lintian warns when run as root; its findings are what counts.
lintian --fail-on error "$deb" 2> >(grep -v 'running with root privileges' >&2)
echo "package: $deb"
