#!/usr/bin/env bash
# Installs what is missing, configures and builds into ./build (or $PM_BUILD_DIR).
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
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${PM_BUILD_TYPE:-RelWithDebInfo}" ${PM_CMAKE_ARGS:-} >/dev/null
fi
cmake --build "$build" -j "$jobs"
