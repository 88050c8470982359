#!/usr/bin/env bash
# Builds everything and runs every test (unit, peers, gui, web) with ctest.
# Extra arguments go to ctest (for example: -L unit).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/build.sh"
build="${PM_BUILD_DIR:-$root/build}"
if [ -x "$root/scripts/prepare-tests.sh" ]; then
  bash "$root/scripts/prepare-tests.sh"
fi
cd "$build"
ctest --output-on-failure -j "${PM_JOBS:-$(nproc)}" --timeout 900 "$@"
