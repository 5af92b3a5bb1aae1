#!/usr/bin/env bash
# Builds the Debian package from the install rules (CPack) and checks it with
# lintian. It has a build folder of its own, build-deb/ (BUILD_DIR overrides),
# since it is built with the distribution's hardening flags; the package
# lands in build-deb/package/.
#
#   bash scripts/package.sh [CMAKE_OPTION...]
#
# Options go to CMake, e.g. the control plane and access code written into
# the configuration template:
#   bash scripts/package.sh -DHALVEX_CONTROL_PLANE_URL=https://cp.example -DHALVEX_ACCESS_CODE=...
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build-deb}

bash scripts/install-deps.sh
# Debian's hardening flags (scripts/dist-flags.sh), and a build type that adds
# nothing but NDEBUG to them. Warnings are not errors in a distribution
# build: a newer compiler must not stop a package.
. scripts/dist-flags.sh
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" -DHALVEX_WERROR=OFF \
  -DCMAKE_C_FLAGS_RELEASE=-DNDEBUG -DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG "${dist_cmake_flags[@]}" "$@" >/dev/null
# Exactly what the install rules take from the build.
cmake --build "$build_dir" --target halvex-package-inputs
out=$(cd "$build_dir" && cpack --config CPackConfig.cmake 2>&1) || {
  printf '%s\n' "$out" >&2
  exit 1
}
deb=$(printf '%s\n' "$out" | sed -n 's/^CPack: - package: \(.*\.deb\) generated\.$/\1/p')
[ -n "$deb" ] || {
  printf '%s\npackage: CPack named no .deb\n' "$out" >&2
  exit 1
}
# Every finding counts, down to the pedantic ones; what the package does on
# purpose is overridden with its reason (packaging/debian/lintian-overrides).
# lintian warns when run as root; its findings are what counts.
lintian --pedantic --fail-on error,warning,info,pedantic "$deb" 2> >(grep -v 'running with root privileges' >&2)
echo "package: $deb"
