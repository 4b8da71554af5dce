#!/usr/bin/env bash
# The whole test suite: installs what it needs, builds, runs the tests
# normally and under AddressSanitizer + UndefinedBehaviorSanitizer, then runs
# the fuzzers for a bounded time when clang is present.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
jobs=$(nproc)

echo "== build and test (release)"
"$top/scripts/build.sh" "$top/build/release" -DCMAKE_BUILD_TYPE=RelWithDebInfo
(cd "$top/build/release" && ctest --output-on-failure -j"$jobs" --timeout 300)

echo "== build and test (AddressSanitizer + UndefinedBehaviorSanitizer)"
"$top/scripts/build.sh" "$top/build/asan" -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DDZ_SANITIZE=address,undefined -DDZ_BUILD_BENCHMARKS=OFF
(cd "$top/build/asan" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
   ctest --output-on-failure -j"$jobs" --timeout 300 -LE no-sanitizer)

if command -v clang++ >/dev/null 2>&1 && [ -d "$top/fuzz" ]; then
  echo "== fuzzers (bounded)"
  "$top/scripts/build.sh" "$top/build/fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DDZ_BUILD_FUZZERS=ON -DDZ_BUILD_TESTS=OFF -DDZ_BUILD_BENCHMARKS=OFF
  "$top/scripts/run-fuzzers.sh" "$top/build/fuzz"
fi
