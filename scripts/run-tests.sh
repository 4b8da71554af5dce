#!/usr/bin/env bash
# run-tests.sh [--stages LIST] [--no-deps]
#
# The whole test suite: installs what it needs, then
#   release  g++ build, every test
#   asan     clang build with AddressSanitizer + UndefinedBehaviorSanitizer,
#            every test not labelled no-sanitizer
#   tsan     clang build with ThreadSanitizer of the tests labelled tsan
#   fuzz     every fuzz target at once, each for DZ_FUZZ_SECONDS (60)
# and ends with one line "Total: N passed, N failed[, N skipped]" that sums
# the ctest runs; a step that could not run (a build, the fuzzers) counts as
# one failure. Exits non-zero on any failure.
#
# --stages release,asan,tsan,fuzz  run only these stages, in this order
# --no-deps                        do not run scripts/install-deps.sh
# Environment: DZ_BUILD_ROOT (default ./build), DZ_CTEST_JOBS (nproc),
# DZ_FUZZ_SECONDS (60).
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

stages=release,asan,tsan,fuzz
deps=1
while [ $# -gt 0 ]; do
  case $1 in
    --stages) [ $# -ge 2 ] || { echo "--stages needs a list" >&2; exit 2; }; stages=$2; shift 2 ;;
    --no-deps) deps=0; shift ;;
    -h|--help) sed -n '2,20p' "$0"; exit 0 ;;
    *) echo "run-tests: unknown option $1" >&2; exit 2 ;;
  esac
done

build_root=${DZ_BUILD_ROOT:-$top/build}
jobs=${DZ_CTEST_JOBS:-$(nproc)}
logs=$build_root/logs
mkdir -p "$logs"

passed=0
failed=0
skipped=0
report=()

note() { report+=("$1"); }
fail_step() { # what
  failed=$((failed + 1))
  note "FAILED: $1"
}

if ((deps)); then
  echo "== install dependencies"
  "$top/scripts/install-deps.sh" || { echo "run-tests: installing the dependencies failed" >&2; exit 1; }
fi

# run_ctest STAGE BUILD_DIR [ctest args...]: runs ctest, adds its counts.
run_ctest() {
  local stage=$1 dir=$2
  shift 2
  local log=$logs/ctest-$stage.log
  (cd "$dir" && ctest --output-on-failure --no-tests=ignore -j"$jobs" --timeout 300 "$@") 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  local line total=0 nfail=0 nskip
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if [[ $line =~ ([0-9]+)\ tests?\ failed\ out\ of\ ([0-9]+) ]]; then
    nfail=${BASH_REMATCH[1]}
    total=${BASH_REMATCH[2]}
  fi
  # ctest counts a skipped test as passed; report it apart.
  nskip=$(grep -cE '^[[:space:]]*[0-9]+ - .* \(Skipped\)$' "$log")
  passed=$((passed + total - nfail - nskip))
  failed=$((failed + nfail))
  skipped=$((skipped + nskip))
  if ((total == 0)); then
    note "$stage: no tests found"
  else
    note "$stage: $((total - nfail - nskip)) passed, $nfail failed, $nskip skipped"
  fi
  if ((rc != 0 && nfail == 0)); then fail_step "$stage: ctest exited with $rc"; fi
}

have_clang() { command -v clang++ >/dev/null 2>&1; }
clang_opts=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)

# A target that fails to build does not stop the others: what was built is
# still tested, and the tests of the missing binaries fail as not built.
export DZ_BUILD_KEEP_GOING=1

# build_and_test STAGE DIR "ctest args" [cmake options...]
build_and_test() {
  local stage=$1 dir=$2 ctest_args=$3
  shift 3
  if ! "$top/scripts/build.sh" "$dir" "$@"; then
    fail_step "$stage: build (see the errors above)"
    [ -f "$dir/CTestTestfile.cmake" ] || return
  fi
  # shellcheck disable=SC2086
  run_ctest "$stage" "$dir" $ctest_args
}

stage_release() {
  echo "== build and test (release)"
  # Tests and benchmarks are named: the demo turns them off in the same
  # build directory.
  build_and_test release "$build_root/release" "" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DDZ_BUILD_TESTS=ON -DDZ_BUILD_BENCHMARKS=ON -DDZ_WERROR=ON
}

stage_asan() {
  echo "== build and test (AddressSanitizer + UndefinedBehaviorSanitizer)"
  have_clang || { fail_step "asan: clang++ not installed"; return; }
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    build_and_test asan "$build_root/asan" "-LE no-sanitizer" -DCMAKE_BUILD_TYPE=Debug \
      "${clang_opts[@]}" -DDZ_SANITIZE=address,undefined -DDZ_BUILD_TESTS=ON -DDZ_BUILD_BENCHMARKS=OFF -DDZ_WERROR=ON
}

stage_tsan() {
  local dir=$build_root/tsan
  echo "== build and test (ThreadSanitizer, tests labelled tsan)"
  have_clang || { fail_step "tsan: clang++ not installed"; return; }
  mkdir -p "$dir"
  if ! cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${clang_opts[@]}" \
         -DDZ_SANITIZE=thread -DDZ_BUILD_TESTS=ON -DDZ_BUILD_BENCHMARKS=OFF -DDZ_WERROR=ON >"$dir/configure.log" 2>&1; then
    cat "$dir/configure.log"
    fail_step "tsan: configure"
    return
  fi
  # Only the binaries with tsan tests are built (target dz_tsan_tests).
  # (The list is read whole: grep -q in a pipe would kill the writer early
  # and pipefail would then turn a match into a failure.)
  local targets
  targets=$(cmake --build "$dir" --target help 2>/dev/null)
  if ! grep -q '^dz_tsan_tests:' <<<"$targets"; then
    note "tsan: no tests labelled tsan"
    return
  fi
  "$top/scripts/build.sh" "$dir" -- dz_tsan_tests || fail_step "tsan: build (see the errors above)"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" run_ctest tsan "$dir" -L tsan
}

stage_fuzz() {
  local dir=$build_root/fuzz
  echo "== fuzzers (all at once, bounded)"
  have_clang || { fail_step "fuzz: clang++ not installed"; return; }
  if ! "$top/scripts/build.sh" "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${clang_opts[@]}" \
         -DDZ_BUILD_FUZZERS=ON -DDZ_BUILD_TESTS=OFF -DDZ_BUILD_BENCHMARKS=OFF -DDZ_WERROR=ON; then
    fail_step "fuzz: build (see the errors above); running the targets that were built"
  fi
  if "$top/scripts/run-fuzzers.sh" "$dir" "${DZ_FUZZ_SECONDS:-60}"; then
    note "fuzz: no faults found"
  else
    fail_step "fuzz: a target found a fault (see the output above)"
  fi
}

IFS=, read -r -a wanted <<<"$stages"
for s in "${wanted[@]}"; do
  start=$SECONDS
  case $s in
    release|asan|tsan|fuzz) "stage_$s" ;;
    *) echo "run-tests: unknown stage $s" >&2; exit 2 ;;
  esac
  echo "== $s took $((SECONDS - start)) s"
done

echo
echo "== summary"
for line in "${report[@]}"; do echo "  $line"; done
echo "Total: $passed passed, $failed failed, $skipped skipped"
((failed == 0))
