#!/usr/bin/env bash
# Builds the program and starts it (under xvfb-run when there is no display).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
# Only the program itself: tests, benchmarks and fuzzers are the test command's.
bash "$root/scripts/build.sh" pellmora-mail
exe="${PM_BUILD_DIR:-$root/build}/pellmora-mail"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  exec xvfb-run -a dbus-run-session -- "$exe" "$@"
fi
exec "$exe" "$@"
