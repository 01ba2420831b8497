#!/usr/bin/env bash
# Builds every fuzz target with clang, AddressSanitizer and UBSan, and runs each for SECONDS
# seconds from its seed corpus in fuzz/corpus/<target>/. Any finding fails the script.
#   fuzz/run.sh [SECONDS]     (default 20)
set -euo pipefail

# Fuzz targets; each has its seeds in fuzz/corpus/<target>/.
targets=(
  flash_fuzzer
)

seconds="${1:-20}"
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-fuzz"

echo "=== fuzz (${seconds}s per target)"
if ! command -v clang++ >/dev/null 2>&1 || ! command -v clang >/dev/null 2>&1; then
  echo "fuzz: clang is not installed; the fuzz targets are skipped."
  exit 0
fi

# libFuzzer ships apart from clang on some systems; without it there is nothing to build.
probe="$(mktemp -d)"
trap 'rm -rf "$probe"' EXIT
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' >"$probe/p.cpp"
if ! clang++ -fsanitize=fuzzer,address,undefined "$probe/p.cpp" -o "$probe/p" >/dev/null 2>&1; then
  echo "fuzz: clang cannot link libFuzzer (package libclang-rt-dev); the fuzz targets are skipped."
  exit 0
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DFLASH_FUZZ=ON -DFLASH_BUILD_GUI=OFF -DBUILD_TESTING=OFF -DFLASH_SANITIZE=address,undefined \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang >/dev/null
cmake --build "$build" --target "${targets[@]}" -j"$(nproc)"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:symbolize=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

for target in "${targets[@]}"; do
  exe="$(find "$build" -type f -name "$target" -perm -u+x | head -n 1)"
  if [[ -z "$exe" ]]; then
    echo "fuzz: $target was not built" >&2
    exit 1
  fi
  seeds="$root/fuzz/corpus/$target"
  work="$build/corpus/$target"
  artifacts="$build/artifacts/$target/"
  mkdir -p "$work" "$artifacts"
  echo "--- $target"
  corpora=("$work")
  [[ -d "$seeds" ]] && corpora+=("$seeds")
  # New inputs go to the working corpus only; the seed folder stays as committed.
  if ! "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$artifacts" "${corpora[@]}"; then
    echo "fuzz: $target found a problem; the input is in $artifacts" >&2
    exit 1
  fi
done
echo "=== fuzz: no findings"
