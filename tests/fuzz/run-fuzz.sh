#!/usr/bin/env bash
# Runs one libFuzzer target for a short while, starting from its seed corpus.
# Fails (and keeps the crashing input under ARTIFACTS) when a property breaks.
#   run-fuzz.sh BINARY SEED_DIR SECONDS ARTIFACTS [DICT]
set -euo pipefail
bin=$1 seeds=$2 secs=$3 artifacts=$4 dict=${5:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/pm-fuzz-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$artifacts"
cp "$seeds"/* "$work/" 2>/dev/null || true
# A fixed seed keeps runs repeatable (a CI run can only meet what earlier runs met);
# PM_FUZZ_SEED=0 asks libFuzzer for a random one.
args=(-seed="${PM_FUZZ_SEED:-1}" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -max_len=8192 -print_final_stats=1
      -artifact_prefix="$artifacts/")
if [ -n "$dict" ]; then args+=(-dict="$dict"); fi
# Not exec: the shell must outlive the run so that its EXIT trap removes the work folder.
"$bin" "${args[@]}" "$work"
