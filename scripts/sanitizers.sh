#!/usr/bin/env bash
# Sanitizer runs of the tests.
#   AddressSanitizer + UndefinedBehaviorSanitizer: build-asan, the whole suite.
#   ThreadSanitizer: build-tsan, the test executables below, the tests labelled "tsan".
set -euo pipefail
cd "$(dirname "$0")/.."

# Test executables whose tests carry the "tsan" label. Those not (yet) in the project are skipped.
TSAN_TARGETS=(
  platform_tests
  serial_tests
  e2e_tests
)

jobs=$(nproc)
((jobs > 2)) && jobs=2
export QT_QPA_PLATFORM=offscreen

echo "=== AddressSanitizer + UndefinedBehaviorSanitizer build (whole suite)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFLASH_SANITIZE=address,undefined >/dev/null
cmake --build build-asan -j"$jobs"
echo "=== AddressSanitizer + UndefinedBehaviorSanitizer tests"
(
  export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
  export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan-qt.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
  cd build-asan && ctest --output-on-failure -j"$jobs" --timeout 600
)
echo "=== AddressSanitizer + UndefinedBehaviorSanitizer: passed"

echo "=== ThreadSanitizer build"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFLASH_SANITIZE=thread -DFLASH_BUILD_GUI=OFF >/dev/null

available=$(cmake --build build-tsan --target help | sed -n 's/^\([A-Za-z0-9_]*\): .*/\1/p')
targets=()
for t in "${TSAN_TARGETS[@]}"; do
  if grep -qx "$t" <<<"$available"; then
    targets+=("$t")
  else
    echo "(skipping $t: not in this build)"
  fi
done
if ((${#targets[@]} == 0)); then
  echo "no ThreadSanitizer test targets" >&2
  exit 1
fi
cmake --build build-tsan --target "${targets[@]}" -j"$jobs"

# Qt's own libraries are not instrumented: their internal locking is invisible to the sanitizer,
# so the suppressions cover those libraries only, never this project's code.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan-qt.supp ${TSAN_OPTIONS:-}"

echo "=== ThreadSanitizer tests"
# The sanitizer's shadow memory needs the fixed address layout; with a high mmap entropy the
# runtime refuses to start, so the tests run without address randomisation where that is allowed.
runner=()
if command -v setarch >/dev/null && setarch "$(uname -m)" -R true 2>/dev/null; then
  runner=(setarch "$(uname -m)" -R)
fi
(cd build-tsan && "${runner[@]}" ctest -L tsan --no-tests=error --output-on-failure --timeout 600)
echo "=== ThreadSanitizer: passed"
