#!/usr/bin/env bash
# build.sh [-j N | --jobs N] BUILD_DIR [cmake options...] [-- target...]
# Configures (Ninja) and builds the project, or only the named targets.
# -j N / --jobs N (or DZ_BUILD_JOBS=N) runs N compile jobs at once; the
# default is the number of processors. DZ_BUILD_KEEP_GOING=1 builds every
# target it can after a failure (the exit status still reports the failure).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=${DZ_BUILD_JOBS:-}
args=()
targets=()
while [ $# -gt 0 ]; do
  case $1 in
    --) shift; targets=("$@"); break ;;
    -j | --jobs) [ $# -ge 2 ] || { echo "build.sh: $1 needs a number" >&2; exit 2; }
                 jobs=$2; shift ;;
    -j* ) jobs=${1#-j} ;;
    --jobs=*) jobs=${1#--jobs=} ;;
    *) args+=("$1") ;;
  esac
  shift
done
jobs=${jobs:-$(nproc)}
[[ $jobs =~ ^[1-9][0-9]*$ ]] || { echo "build.sh: the job count must be a positive number, not '$jobs'" >&2; exit 2; }
dir=${args[0]:-$top/build}
opts=("${args[@]:1}")
mkdir -p "$dir"
if ! cmake -S "$top" -B "$dir" -G Ninja "${opts[@]}" >"$dir/configure.log" 2>&1; then
  cat "$dir/configure.log" >&2
  echo "build.sh: configuring $dir failed" >&2
  exit 1
fi
build=(cmake --build "$dir" -j"$jobs")
((${#targets[@]})) && build+=(--target "${targets[@]}")
[ "${DZ_BUILD_KEEP_GOING:-0}" = 1 ] && build+=(-- -k 0)
"${build[@]}"
