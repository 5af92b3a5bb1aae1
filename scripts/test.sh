#!/usr/bin/env bash
# The whole test suite: installs what it needs, builds, runs every test with ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# Line tables are all a failing test's backtrace needs; full debug information
# would take a quarter of the build's time.
bash scripts/build.sh -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
cd "${BUILD_DIR:-build}"
cores=$(nproc)
ctest --output-on-failure --timeout 600 -j"$cores" -LE system
# Tests that raise namespaces, worlds or a package root (label system): each
# names everything after itself, so a few run side by side. They mostly wait
# on handshakes and timers, so more run than there are cores, but not so many
# that a busy machine slows their timed protocol steps. Two more slots for the
# package build and the macOS check, which run at the lowest priority.
jobs=${HALVEX_SYSTEM_JOBS:-$((cores > 4 ? 6 : 5))}
ctest --output-on-failure --timeout 600 -j"$jobs" -L system
