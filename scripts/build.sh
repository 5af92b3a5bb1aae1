#!/usr/bin/env bash
# Configures and builds into build/ (BUILD_DIR overrides): everything, or only
# the targets named in BUILD_TARGETS.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} "$@" >/dev/null
# shellcheck disable=SC2086 # a list of target names
cmake --build "$build_dir" ${BUILD_TARGETS:+--target $BUILD_TARGETS}
