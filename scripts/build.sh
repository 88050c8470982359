#!/usr/bin/env bash
# Installs what is missing, configures and builds into ./build (or $PM_BUILD_DIR).
# Arguments name the targets to build (all of them when none is given).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
if [ "$(id -u)" = 0 ]; then
  bash scripts/setup-debian.sh
fi
build="${PM_BUILD_DIR:-$root/build}"
jobs="${PM_JOBS:-$(nproc)}"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
# Paths relative to the checkout, so another clone of the project reuses the cache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
# Debug info would otherwise put the build folder into every hash: clones and
# worktrees of the project share compiled objects only without it.
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${PM_BUILD_TYPE:-RelWithDebInfo}" ${PM_CMAKE_ARGS:-} >/dev/null
fi
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build "$build" -j "$jobs" "${targets[@]}"
