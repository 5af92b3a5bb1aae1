#!/usr/bin/env bash
# The whole test suite: installs what it needs, builds, runs every test with ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build_dir=${BUILD_DIR:-build}
mkdir -p "$build_dir"
build_dir=$(cd "$build_dir" && pwd)
# Product code is compiled as the package's is (scripts/dist-flags.sh: the
# distribution's hardening, no debug information, NDEBUG), test code at -O1
# with line tables (cmake/Warnings.cmake). Through a compiler cache of the
# build's own: the package test builds the package from a clean folder, and
# its compiles, the same command lines but for -Werror, come from here.
. scripts/dist-flags.sh
launcher=()
if command -v ccache >/dev/null; then
  mkdir -p "$build_dir/ccache"
  # -Werror changes no object, only whether one is made: a compile that
  # warned never reaches the cache from this build, and the package's build
  # only reads it.
  printf 'max_size = 1G\nignore_options = -Werror\n' >"$build_dir/ccache/ccache.conf"
  launcher=("-DCMAKE_C_COMPILER_LAUNCHER=env;CCACHE_DIR=$build_dir/ccache;ccache"
    "-DCMAKE_CXX_COMPILER_LAUNCHER=env;CCACHE_DIR=$build_dir/ccache;ccache")
fi
BUILD_DIR=$build_dir bash scripts/build.sh "${dist_cmake_flags[@]}" "${launcher[@]}" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO=-DNDEBUG -DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-DNDEBUG
cd "$build_dir"
cores=$(nproc)
ctest --output-on-failure --timeout 600 -j"$cores" -LE system
# Tests that raise namespaces, worlds or a package root (label system): each
# names everything after itself, so a few run side by side. They mostly wait
# on handshakes and timers, so more run than there are cores, but not so many
# that a busy machine slows their timed protocol steps. Two more slots for the
# package build and the macOS check, which run at the lowest priority.
jobs=${HALVEX_SYSTEM_JOBS:-$((cores > 4 ? 6 : 5))}
ctest --output-on-failure --timeout 600 -j"$jobs" -L system
