#!/usr/bin/env bash
# Fetches DOMPurify from the npm registry into web/purify.min.js and checks it
# against tools/vendored/dompurify.txt (tarball integrity and file SHA-256).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
record="$root/tools/vendored/dompurify.txt"
version="$(awk '$1=="version"{print $2}' "$record")"
integrity="$(awk '$1=="tarball-integrity"{print $2}' "$record")"
sha="$(awk '$1=="sha256"{print $2}' "$record")"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
(cd "$tmp" && npm pack --silent "dompurify@$version" >/dev/null)
tarball="$tmp/dompurify-$version.tgz"
got="sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w0)"
[ "$got" = "$integrity" ] || { echo "tarball integrity differs: $got" >&2; exit 1; }
tar -xzf "$tarball" -C "$tmp" package/dist/purify.min.js
echo "$sha  $tmp/package/dist/purify.min.js" | sha256sum -c --quiet
cp "$tmp/package/dist/purify.min.js" "$root/web/purify.min.js"
echo "web/purify.min.js: DOMPurify $version"
