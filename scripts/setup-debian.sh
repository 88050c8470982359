#!/usr/bin/env bash
# Installs the Debian packages listed in scripts/debian-packages.txt when any is missing.
# Runs as root on a fresh Debian 12 machine; non-interactive; does nothing when all are present.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
mapfile -t pkgs < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' "$here/debian-packages.txt" | grep -v '^$')
# One dpkg-query for the whole list: a start with nothing missing stays well under a second.
declare -A installed=()
while read -r name status; do
  [ "$status" = "installed" ] && installed["${name%%:*}"]=1
done < <(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${pkgs[@]}" 2>/dev/null || true)
missing=()
for p in "${pkgs[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done
# npm: some Node.js packages carry it (this machine's does), Debian's own nodejs
# does not; Debian's npm package is added after nodejs when the command is missing.
need_npm() { ! command -v npm >/dev/null 2>&1; }
if [ "${#missing[@]}" -eq 0 ] && ! need_npm; then
  exit 0
fi
export DEBIAN_FRONTEND=noninteractive
# Postfix: no system configuration and no service start; tests run private instances.
echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections
policy=/usr/sbin/policy-rc.d
created_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' > "$policy"; chmod 755 "$policy"; created_policy=1
fi
trap '[ "$created_policy" = 1 ] && rm -f "$policy"' EXIT
apt-get update -qq
if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing: ${missing[*]}" >&2
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
if need_npm; then
  echo "installing: npm" >&2
  apt-get install -y -qq --no-install-recommends npm >/dev/null
fi
