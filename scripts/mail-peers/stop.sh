#!/usr/bin/env bash
# Stops the servers that start.sh started in RUN_DIR, and nothing else: each pid
# file is checked against the process it names before any signal is sent.
#   stop.sh RUN_DIR
# Waits at most 10 s for the servers to end (then SIGKILL), then checks that
# none of the run's ports still listens. Leaves RUN_DIR (logs) in place.
set -uo pipefail
run="${1:?usage: stop.sh RUN_DIR}"
[ -d "$run" ] || exit 0
run="$(cd "$run" && pwd)"

# True when PID runs and one of its arguments is this run folder or a path in it
# (Dovecot and the Postfix master are started with their configuration in it).
ours() {
  local pid="$1" arg
  local -a args
  [ -n "$pid" ] && [ -r "/proc/$pid/cmdline" ] || return 1
  mapfile -d '' args < "/proc/$pid/cmdline" 2>/dev/null || return 1
  for arg in "${args[@]}"; do
    [[ "$arg" == "$run" || "$arg" == "$run/"* ]] && return 0
  done
  return 1
}

pid_of() {  # pid_of PIDFILE: the pid it holds when that process is ours
  local file="$run/$1" pid
  [ -s "$file" ] || return 1
  read -r pid < "$file" || true
  [[ "$pid" =~ ^[0-9]+$ ]] && [ "$pid" != "$$" ] && ours "$pid" && echo "$pid"
}

servers=()
for f in postfix.pid dovecot.pid; do
  if pid="$(pid_of "$f")"; then
    kill -TERM "$pid" 2>/dev/null && servers+=("$pid")
  fi
done
for ((i = 0; i < 100; i++)); do
  left=()
  for pid in "${servers[@]}"; do ours "$pid" && left+=("$pid"); done
  [ "${#left[@]}" -eq 0 ] && break
  sleep 0.1
done
for pid in "${servers[@]}"; do
  if ours "$pid"; then
    echo "stop.sh: process $pid did not stop within 10 s, killing it" >&2
    kill -KILL "$pid" 2>/dev/null
  fi
done
rm -f "$run/postfix.pid" "$run/dovecot.pid"

# Nothing of this run may still listen.
ports=()
if [ -r "$run/env" ]; then
  while IFS='=' read -r key value; do
    case "$key" in PM_IMAPS_PORT|PM_IMAP_STARTTLS_PORT|PM_SMTPS_PORT|PM_SUBMISSION_PORT)
      [ -n "$value" ] && ports+=("$value") ;;
    esac
  done < "$run/env"
fi
listening() {
  local p filter=""
  for p in "${ports[@]}"; do filter+="${filter:+ or }sport = :$p"; done
  [ -n "$filter" ] && ss -Hltn "( $filter )" 2>/dev/null | grep -q .
}
for ((i = 0; i < 50; i++)); do
  listening || break
  sleep 0.1
done
if listening; then
  echo "stop.sh: a port of this run still listens: $(ss -Hltn 2>/dev/null | grep -E "$(IFS='|'; echo ":(${ports[*]}) ")")" >&2
fi
[ -e "$run/env" ] && mv -f "$run/env" "$run/env.stopped"

# Last, the watcher (unless this is the watcher itself: it runs this script).
if pid="$(pid_of watcher.pid)"; then
  kill -TERM -- "-$pid" 2>/dev/null
fi
rm -f "$run/watcher.pid"
exit 0
