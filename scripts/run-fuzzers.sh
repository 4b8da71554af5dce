#!/usr/bin/env bash
# run-fuzzers.sh BUILD_DIR [SECONDS]: runs every fuzz target of the build for
# a bounded time on its committed corpus, then replays the regression inputs.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=$1
secs=${2:-${DZ_FUZZ_SECONDS:-60}}
status=0
for bin in "$dir"/fuzz/*/fuzz_*; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  area=$(basename "$(dirname "$bin")")
  corpus="$top/fuzz/$area/corpus/$name"
  regress="$top/fuzz/$area/regressions/$name"
  work=$(mktemp -d)
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/ 2>/dev/null || true
  if [ -d "$regress" ] && ls "$regress"/* >/dev/null 2>&1; then
    "$bin" -runs=0 "$regress"/* >/dev/null 2>&1 || { echo "regression input fails: $name"; status=1; }
  fi
  echo "fuzz $name for ${secs}s"
  if ! "$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
        -artifact_prefix="$dir/fuzz/$area/" "$work" >"$dir/fuzz/$area/$name.log" 2>&1; then
    echo "fuzzer $name found a fault; see $dir/fuzz/$area/$name.log"; tail -n 40 "$dir/fuzz/$area/$name.log"; status=1
  fi
  rm -rf "$work"
done
exit $status
