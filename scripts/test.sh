#!/usr/bin/env bash
# The whole test suite: installs what it needs, builds, runs every test with ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
cd "${BUILD_DIR:-build}"
# Network-namespace tests share kernel state (names, ports): run them one at a time.
ctest --output-on-failure --timeout 600 -j2 -LE serial
ctest --output-on-failure --timeout 600 -L serial
