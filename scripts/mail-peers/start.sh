#!/usr/bin/env bash
# Starts a private Dovecot (IMAP + LMTP + auth) and, unless --imap-only, a
# private Postfix (implicit-TLS submission and STARTTLS submission) for tests.
#
#   start.sh RUN_DIR [--imap-only] [--owner-pid PID]
#
# RUN_DIR must be an empty or new folder; everything lives under it: a fresh
# test CA and server certificate (localhost, 127.0.0.1), configurations,
# mailboxes, logs, pid files. Ports are free loopback ports picked at start.
# When everything answers, RUN_DIR/env is written (shell syntax, KEY=VALUE):
# ports, users, passwords, CA path. With --owner-pid, the servers are stopped
# by a watcher as soon as that process ends (a crashed or killed test run).
# Stop with stop.sh RUN_DIR. Needs root (Postfix and Dovecot drop privileges).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

run=""; imap_only=0; owner=""
while [ $# -gt 0 ]; do
  case "$1" in
    --imap-only) imap_only=1 ;;
    --owner-pid) owner="$2"; shift ;;
    -*) echo "start.sh: unknown option $1" >&2; exit 2 ;;
    *) run="$1" ;;
  esac
  shift
done
[ -n "$run" ] || { echo "usage: start.sh RUN_DIR [--imap-only] [--owner-pid PID]" >&2; exit 2; }
if [ "$(id -u)" != 0 ]; then
  echo "start.sh: the private Dovecot and Postfix need root" >&2; exit 1
fi
for tool in dovecot doveadm openssl /usr/bin/python3 ss; do
  command -v "$tool" >/dev/null || { echo "start.sh: $tool is not installed" >&2; exit 1; }
done
if [ "$imap_only" = 0 ] && ! command -v postfix >/dev/null; then
  echo "start.sh: postfix is not installed" >&2; exit 1
fi
mkdir -p "$run"
run="$(cd "$run" && pwd)"
case "$run" in *[!A-Za-z0-9._/-]*) echo "start.sh: RUN_DIR must be a plain path: $run" >&2; exit 2 ;; esac
if [ -e "$run/env" ] || [ -e "$run/dovecot.pid" ]; then
  echo "start.sh: $run is already in use" >&2; exit 1
fi
# Unix socket paths are limited to 107 bytes.
if [ "${#run}" -gt 70 ]; then echo "start.sh: RUN_DIR path too long: $run" >&2; exit 2; fi

domain=pellmora.test
id="$(basename "$run" | tr -c 'A-Za-z0-9\n' '-')"
mail_uid="$(id -u nobody)"; mail_gid="$(id -g nobody)"
chmod 0755 "$run"
mkdir -p "$run/ca" "$run/dovecot/base" "$run/dovecot/state" "$run/mail" "$run/postfix"
chown "$mail_uid:$mail_gid" "$run/mail"

fail() {
  echo "start.sh: $*" >&2
  for log in "$run/dovecot/dovecot.log" "$run/dovecot/stderr.log" "$run/postfix/postfix.log" "$run/postfix/stderr.log"; do
    [ -s "$log" ] && { echo "--- $log" >&2; tail -n 30 "$log" >&2; }
  done
  bash "$here/stop.sh" "$run" >/dev/null 2>&1 || true
  exit 1
}

# --- Test CA and server certificate -------------------------------------------
(
  cd "$run/ca"
  umask 077
  openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 \
    -subj "/O=Pellmora test/CN=Pellmora Test CA" \
    -addext "basicConstraints=critical,CA:TRUE,pathlen:0" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -keyout ca.key -out ca.pem 2>/dev/null
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -subj "/O=Pellmora test/CN=localhost" -keyout server.key -out server.csr 2>/dev/null
  printf '%s\n' "basicConstraints=critical,CA:FALSE" \
    "keyUsage=critical,digitalSignature,keyEncipherment" \
    "extendedKeyUsage=serverAuth" "subjectAltName=DNS:localhost,IP:127.0.0.1" > server.ext
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 \
    -extfile server.ext -out server.pem 2>/dev/null
  cat server.pem ca.pem > server-chain.pem
  chmod 0644 ca.pem server.pem server-chain.pem
  rm -f server.csr server.ext ca.srl
) || fail "cannot make the test certificates"

# --- Users (random passwords, fresh for every run) ----------------------------
users=(alice bob catchall)
declare -A password
: > "$run/dovecot/users"
: > "$run/postfix/vmailbox"
read -r -a secrets < <(openssl rand -hex 36 | sed -E 's/(.{24})/\1 /g')
for n in "${!users[@]}"; do
  u="${users[$n]}"
  password[$u]="${secrets[$n]}"
  printf '%s@%s:{PLAIN}%s\n' "$u" "$domain" "${password[$u]}" >> "$run/dovecot/users"
  printf '%s@%s OK\n' "$u" "$domain" >> "$run/postfix/vmailbox"
done
chgrp "$(id -g dovecot)" "$run/dovecot/users"
chmod 0640 "$run/dovecot/users"
# Addresses outside the test domain all land in the catch-all mailbox.
printf '%s\n' "!/@${domain//./\\.}\$/ catchall@$domain" > "$run/postfix/virtual_alias.regexp"

free_ports() {  # prints N distinct free TCP ports on 127.0.0.1
  /usr/bin/python3 - "$1" <<'PY'
import socket, sys
socks = []
for _ in range(int(sys.argv[1])):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    socks.append(s)
print(" ".join(str(s.getsockname()[1]) for s in socks))
PY
}

render() {  # render TEMPLATE OUT
  sed -e "s|@RUN@|$run|g" -e "s|@ID@|$id|g" -e "s|@DOMAIN@|$domain|g" \
      -e "s|@MAIL_UID@|$mail_uid|g" -e "s|@MAIL_GID@|$mail_gid|g" \
      -e "s|@INTERNAL_USER@|dovecot|g" -e "s|@INTERNAL_GROUP@|dovecot|g" \
      -e "s|@LOGIN_USER@|dovenull|g" \
      -e "s|@IMAPS_PORT@|$imaps_port|g" -e "s|@IMAP_STARTTLS_PORT@|$imap_port|g" \
      -e "s|@IMAP_STARTTLS_ADDRS@|127.0.0.1, 127.0.0.2|g" \
      -e "s|@SMTPS_PORT@|${smtps_port:-0}|g" -e "s|@SUBMISSION_PORT@|${submission_port:-0}|g" \
      "$1" > "$2"
}

# True when every ADDRESS:PORT given listens. Asked of the kernel rather than
# by connecting: a probe connection would make Dovecot start a login process
# that then holds up its shutdown for seconds.
listen_all() {
  local have want
  have=" $(ss -Hltn 2>/dev/null | awk '{print $4}' | tr '\n' ' ') "
  for want in "$@"; do [[ "$have" == *" $want "* ]] || return 1; done
}
alive() { [ -n "$1" ] && kill -0 "$1" 2>/dev/null; }
# True when Dovecot greets a plain IMAP connection with its real greeting
# (not "Waiting for authentication process"); the probe logs out cleanly.
imap_greets() {
  local line ok=1
  { exec 3<>"/dev/tcp/127.0.0.1/$1"; } 2>/dev/null || return 1
  while IFS= read -r -t 5 line <&3; do
    case "$line" in
      *[Ww]aiting*) continue ;;
      "* OK"*) ok=0; break ;;
      *) break ;;
    esac
  done
  printf 'a LOGOUT\r\n' >&3 2>/dev/null
  while IFS= read -r -t 5 line <&3; do [[ "$line" == "a "* ]] && break; done
  exec 3<&- 3>&-
  return $ok
}

# --- Dovecot ------------------------------------------------------------------
dovecot_pid=""
for attempt in 1 2 3; do
  read -r imaps_port imap_port < <(free_ports 2)
  render "$here/dovecot.conf.in" "$run/dovecot/dovecot.conf"
  setsid dovecot -F -c "$run/dovecot/dovecot.conf" >"$run/dovecot/stderr.log" 2>&1 </dev/null &
  dovecot_pid=$!
  echo "$dovecot_pid" > "$run/dovecot.pid"
  ok=0
  for ((i = 0; i < 100; i++)); do
    alive "$dovecot_pid" || break
    if [ -S "$run/dovecot/lmtp" ] && [ -S "$run/dovecot/auth-client" ] &&
       listen_all "127.0.0.1:$imaps_port" "127.0.0.1:$imap_port" "127.0.0.2:$imap_port" &&
       imap_greets "$imap_port"; then ok=1; break; fi
    sleep 0.05
  done
  [ "$ok" = 1 ] && break
  if alive "$dovecot_pid"; then fail "dovecot did not get ready within 10 s"; fi
  # Exited: most likely a port taken between picking and binding; try other ports.
  grep -q 'Address already in use' "$run/dovecot/stderr.log" "$run/dovecot/dovecot.log" 2>/dev/null ||
    fail "dovecot exited at start"
  rm -f "$run/dovecot.pid"; dovecot_pid=""
done
[ -n "$dovecot_pid" ] || fail "dovecot could not bind free ports"

# --- Postfix ------------------------------------------------------------------
smtps_port=""; submission_port=""
if [ "$imap_only" = 0 ]; then
  pf="$run/postfix"
  master=/usr/lib/postfix/sbin/master
  # The queue as postfix-files describes it; made here because the checks of
  # "postfix start" take seconds and this folder is new anyway.
  q="$pf/queue"
  mkdir -p "$q"/{pid,active,bounce,corrupt,defer,deferred,flush,hold,incoming,private,saved,trace,maildrop,public} "$pf/data"
  chown postfix "$q"/{active,bounce,corrupt,defer,deferred,flush,hold,incoming,private,saved,trace} "$pf/data"
  chmod 0700 "$q"/{active,bounce,corrupt,defer,deferred,flush,hold,incoming,private,saved,trace} "$pf/data"
  chown postfix:postdrop "$q/maildrop" "$q/public"
  chmod 0730 "$q/maildrop"; chmod 0710 "$q/public"
  for attempt in 1 2 3; do
    read -r smtps_port submission_port < <(free_ports 2)
    render "$here/main.cf.in" "$pf/main.cf"
    render "$here/master.cf.in" "$pf/master.cf"
    : > "$pf/postfix.log"
    # The master stays in the foreground of this child (no daemon fork); -s keeps
    # its stderr for start-up errors.
    "$master" -c "$pf" -s >"$pf/stderr.log" 2>&1 </dev/null &
    postfix_pid=$!
    echo "$postfix_pid" > "$run/postfix.pid"
    ok=0
    for ((i = 0; i < 300; i++)); do
      alive "$postfix_pid" || break
      if listen_all "127.0.0.1:$smtps_port" "127.0.0.1:$submission_port"; then
        ok=1; break
      fi
      sleep 0.05
    done
    [ "$ok" = 1 ] && break
    alive "$postfix_pid" && fail "postfix did not get ready within 15 s"
    grep -q 'Address already in use' "$pf/postfix.log" "$pf/stderr.log" 2>/dev/null ||
      fail "postfix exited at start"
    rm -f "$run/postfix.pid"
  done
  [ -s "$run/postfix.pid" ] || fail "postfix could not bind free ports"
fi

# --- Watcher: stop everything when the owning process ends --------------------
if [ -n "$owner" ]; then
  setsid bash -c 'tail --pid="$1" -f /dev/null; exec bash "$2" "$3"' watcher \
    "$owner" "$here/stop.sh" "$run" >/dev/null 2>&1 </dev/null &
  echo $! > "$run/watcher.pid"
fi

# --- Environment file (written last: its presence means ready) ----------------
{
  echo "PM_PEERS_DIR=$run"
  echo "PM_PEERS_HOST=127.0.0.1"
  echo "PM_PEERS_HOSTNAME=localhost"
  echo "PM_PEERS_CA=$run/ca/ca.pem"
  echo "PM_PEERS_DOMAIN=$domain"
  echo "PM_IMAPS_PORT=$imaps_port"
  echo "PM_IMAP_STARTTLS_PORT=$imap_port"
  # Dovecot counts a connection whose two ends have the same address as secure
  # (plaintext login allowed); from 127.0.0.1 to this address it does not.
  echo "PM_IMAP_STRICT_HOST=127.0.0.2"
  echo "PM_SMTPS_PORT=$smtps_port"
  echo "PM_SUBMISSION_PORT=$submission_port"
  echo "PM_USER_A=alice@$domain"
  echo "PM_PASSWORD_A=${password[alice]}"
  echo "PM_USER_B=bob@$domain"
  echo "PM_PASSWORD_B=${password[bob]}"
  echo "PM_USER_CATCHALL=catchall@$domain"
  echo "PM_PASSWORD_CATCHALL=${password[catchall]}"
  echo "PM_DOVECOT_CONF=$run/dovecot/dovecot.conf"
  [ "$imap_only" = 1 ] || echo "PM_POSTFIX_CONF=$run/postfix"
} > "$run/env.tmp"
chmod 0600 "$run/env.tmp"
mv "$run/env.tmp" "$run/env"
echo "$run/env"
