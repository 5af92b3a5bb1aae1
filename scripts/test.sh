#!/usr/bin/env bash
# The whole test suite: installs what it needs, builds, runs every test with ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
# Each stage's time, printed at the end whether the run passed or not, so the
# budget (about 20 minutes on two cores) is seen on every run.
stage_line=""
stage_name=""
stage_start=$SECONDS
stage() {  # stage NAME: the stage before it has ended, NAME begins
  if [ -n "$stage_name" ]; then
    local t=$((SECONDS - stage_start))
    stage_line+=" $stage_name $((t / 60))m$((t % 60))s,"
  fi
  stage_name=$1
  stage_start=$SECONDS
}
report_stages() {
  local status=$? unfinished=$stage_name
  stage ""
  [ "$status" -eq 0 ] || stage_line="${stage_line%,}; stopped in ${unfinished:-set-up},"
  echo "test.sh: stage times:${stage_line%,}; total $((SECONDS / 60))m$((SECONDS % 60))s"
}
trap report_stages EXIT
stage dependencies
bash scripts/install-deps.sh
stage build
build_dir=${BUILD_DIR:-build}
mkdir -p "$build_dir"
build_dir=$(cd "$build_dir" && pwd)
# Product code is compiled as the package's is (scripts/dist-flags.sh: the
# distribution's hardening, no debug information, NDEBUG), test code at -O1
# with line tables (cmake/Warnings.cmake). Through a compiler cache: the
# package test builds the package from a clean folder, and its compiles, the
# same command lines but for -Werror, come from here.
# The cache is the machine's (HALVEX_CCACHE names another folder, "off" keeps
# one inside the build folder), with paths taken relative to the clone, so a
# fresh clone on a machine that has built before compiles only what changed.
# It is used only where nobody else could have put objects in it: a folder
# of our own, not a link, that others cannot write.
. scripts/dist-flags.sh
launcher=()
if command -v ccache >/dev/null; then
  cache=${HALVEX_CCACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/halvex-ccache}
  if [ "$cache" != off ] && [ ! -L "$build_dir/ccache" ] && [ ! -e "$build_dir/ccache" ]; then
    (umask 077 && mkdir -p "$cache") 2>/dev/null || true
    if [ -d "$cache" ] && [ ! -L "$cache" ] && [ -O "$cache" ] &&
      [ -z "$(find "$cache" -maxdepth 0 -perm /022)" ]; then
      ln -s "$cache" "$build_dir/ccache"
    else
      echo "test.sh: compiler cache $cache is not a folder of ours that only we can write: not used" >&2
    fi
  fi
  mkdir -p "$build_dir/ccache"
  # -Werror changes no object, only whether one is made: a compile that
  # warned never reaches the cache from this build, and the package's build
  # only reads it.
  printf 'max_size = 3G\nignore_options = -Werror\n' >"$build_dir/ccache/ccache.conf"
  ccache_env="CCACHE_DIR=$build_dir/ccache;CCACHE_BASEDIR=$PWD"
  launcher=("-DCMAKE_C_COMPILER_LAUNCHER=env;$ccache_env;ccache"
    "-DCMAKE_CXX_COMPILER_LAUNCHER=env;$ccache_env;ccache")
fi
BUILD_DIR=$build_dir bash scripts/build.sh "${dist_cmake_flags[@]}" "${launcher[@]}" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO=-DNDEBUG -DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-DNDEBUG
stage unit
cd "$build_dir"
cores=$(nproc)
ctest --output-on-failure --timeout 600 -j"$cores" -LE system
stage system
# Tests that raise namespaces, worlds or a package root (label system): each
# names everything after itself, so a few run side by side. They mostly wait
# on handshakes and timers, so more run than there are cores, but not so many
# that a busy machine slows their timed protocol steps. Two more slots for the
# package build and the macOS check, which run at the lowest priority.
jobs=${HALVEX_SYSTEM_JOBS:-$((cores > 4 ? 6 : 5))}
ctest --output-on-failure --timeout 600 -j"$jobs" -L system
