#!/usr/bin/env bash
# build.sh BUILD_DIR [cmake options...] [-- target...]
# Configures (Ninja) and builds the project, or only the named targets.
# DZ_BUILD_KEEP_GOING=1 builds every target it can after a failure (the
# exit status still reports the failure).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$top/build}
shift || true
opts=()
targets=()
while [ $# -gt 0 ]; do
  if [ "$1" = "--" ]; then shift; targets=("$@"); break; fi
  opts+=("$1"); shift
done
mkdir -p "$dir"
if ! cmake -S "$top" -B "$dir" -G Ninja "${opts[@]}" >"$dir/configure.log" 2>&1; then
  cat "$dir/configure.log" >&2
  echo "build.sh: configuring $dir failed" >&2
  exit 1
fi
build=(cmake --build "$dir" -j"$(nproc)")
((${#targets[@]})) && build+=(--target "${targets[@]}")
[ "${DZ_BUILD_KEEP_GOING:-0}" = 1 ] && build+=(-- -k 0)
"${build[@]}"
