#!/usr/bin/env bash
# run-fuzzers.sh BUILD_DIR [SECONDS]
# Replays each fuzz target's regression inputs, then runs all targets at
# once, each for SECONDS (default DZ_FUZZ_SECONDS or 60) on a copy of its
# committed corpus. Every run is bounded by `timeout`, so the whole step
# ends within about SECONDS + 2 minutes. Exits non-zero when any target
# finds a fault; the log and the crashing input stay in BUILD_DIR/fuzz/AREA/.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:?usage: run-fuzzers.sh BUILD_DIR [SECONDS]}
secs=${2:-${DZ_FUZZ_SECONDS:-60}}
[[ $secs =~ ^[0-9]+$ ]] || { echo "run-fuzzers: bad SECONDS: $secs" >&2; exit 2; }
rss_mb=${DZ_FUZZ_RSS_MB:-1536}
# UBSan only reports and goes on unless told to stop: a report is a finding.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

bins=()
for bin in "$dir"/fuzz/*/fuzz_*; do
  [ -x "$bin" ] && [ -f "$bin" ] && bins+=("$bin")
done
if ((${#bins[@]} == 0)); then
  echo "run-fuzzers: no fuzz targets in $dir/fuzz"
  exit 0
fi

work=$(mktemp -d)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  rm -rf -- "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

status=0
names=()
for bin in "${bins[@]}"; do
  name=$(basename "$bin")
  area=$(basename "$(dirname "$bin")")
  corpus="$top/fuzz/$area/corpus/$name"
  regress="$top/fuzz/$area/regressions/$name"
  if [ -d "$regress" ] && compgen -G "$regress/*" >/dev/null; then
    if ! timeout -k 10 300 "$bin" -runs=0 -rss_limit_mb="$rss_mb" "$regress"/* \
         >"$dir/fuzz/$area/$name.regressions.log" 2>&1; then
      echo "regression inputs fail: $name; see $dir/fuzz/$area/$name.regressions.log"
      tail -n 40 "$dir/fuzz/$area/$name.regressions.log"
      status=1
    fi
  fi
  mkdir -p "$work/$name"
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work/$name"/ 2>/dev/null
  echo "fuzz $name for ${secs}s"
  timeout -k 10 $((secs + 60)) "$bin" -max_total_time="$secs" -timeout=10 \
    -rss_limit_mb="$rss_mb" -print_final_stats=0 -artifact_prefix="$dir/fuzz/$area/" \
    "$work/$name" >"$dir/fuzz/$area/$name.log" 2>&1 &
  pids+=($!)
  names+=("$area/$name")
done

for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then
    log="$dir/fuzz/${names[$i]}.log"
    echo "fuzzer ${names[$i]} found a fault (or did not stop); see $log"
    tail -n 40 "$log"
    status=1
  fi
done
pids=()
exit $status
