#!/usr/bin/env bash
# Builds every fuzz target with clang, libFuzzer, AddressSanitizer and UBSan, replays the inputs
# of earlier findings, then runs each target for SECONDS seconds from its seed corpus
# (fuzz/corpus/<target>/), two targets at a time. Any finding fails the script; its input is
# kept under build-fuzz/artifacts/<target>/ and the command that replays it is printed.
#   fuzz/run.sh [SECONDS] [TARGET...]     (default 20 seconds, every target)
# FUZZ_JOBS sets how many targets run at once (default 2, at most the number of cores).
set -euo pipefail

# Fuzz targets; each has its seeds in fuzz/corpus/<target>/ and may have a dictionary in
# fuzz/dict/<target>.dict.
targets=(
  reader_fuzzer
  reply_fuzzer
  profile_fuzzer
  framereader_fuzzer
)

# Inputs of earlier findings; they live with the regression tests of their layer.
declare -A regressions=(
  [reader_fuzzer]=tests/flash/regressions/reader
  [reply_fuzzer]=tests/flash/regressions/reply
  [profile_fuzzer]=tests/profile/regressions
  [framereader_fuzzer]=tests/sim/regressions
)

# Options of single targets: long update files slow the reader without finding more.
declare -A options=(
  [reader_fuzzer]="-max_len=4096"
)

seconds="${1:-20}"
if [[ ! "$seconds" =~ ^[0-9]+$ ]] || ((seconds == 0)); then
  echo "usage: fuzz/run.sh [SECONDS] [TARGET...]" >&2
  exit 2
fi
shift || true
if (($# > 0)); then
  for t in "$@"; do
    if [[ ! " ${targets[*]} " == *" $t "* ]]; then
      echo "fuzz: no target $t (targets: ${targets[*]})" >&2
      exit 2
    fi
  done
  targets=("$@")
fi

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-fuzz"
cores="$(nproc)"
jobs="${FUZZ_JOBS:-2}"
((jobs > cores)) && jobs=$cores
((jobs < 1)) && jobs=1

echo "=== fuzz (${seconds}s per target, ${jobs} at a time)"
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
cmake --build "$build" --target "${targets[@]}" -j"$((cores < 2 ? cores : 2))"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:symbolize=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

logs="$build/logs"
mkdir -p "$logs"

exe_of() { echo "$build/fuzz/$1"; }

# What a failed run found: the broken rule or the sanitizer's summary, the input and how to
# replay it.
report_finding() {
  local target="$1" log="$2"
  echo "fuzz: $target FOUND A PROBLEM (log: $log)" >&2
  grep -E '==fuzz== rule broken|^SUMMARY:|ERROR: (AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|libFuzzer)|runtime error' \
    "$log" | head -n 5 | sed 's/^/  /' >&2 || true
  local input
  input="$(sed -n "s/.*Test unit written to \(.*\)$/\1/p" "$log" | tail -n 1)"
  if [[ -n "$input" ]]; then
    echo "  input: $input" >&2
    echo "  replay: FUZZ_VERBOSE=1 $(exe_of "$target") $input" >&2
    echo "  shrink: $(exe_of "$target") -minimize_crash=1 -max_total_time=60 $input" >&2
    echo "  then keep it under ${regressions[$target]}/ with a test that replays it." >&2
  fi
}

# The inputs of earlier findings must all pass, before any time is spent fuzzing.
for target in "${targets[@]}"; do
  dir="$root/${regressions[$target]}"
  [[ -d "$dir" ]] || continue
  mapfile -t inputs < <(find "$dir" -maxdepth 1 -type f | sort)
  ((${#inputs[@]} > 0)) || continue
  log="$logs/$target.replay.log"
  if ! "$(exe_of "$target")" "${inputs[@]}" >"$log" 2>&1; then
    echo "fuzz: $target fails an input of an earlier finding" >&2
    report_finding "$target" "$log"
    grep -E '^Running: ' "$log" | tail -n 1 | sed 's/^/  /' >&2
    exit 1
  fi
  echo "--- $target: ${#inputs[@]} inputs of earlier findings pass"
done

# One target for the given time; its exit code goes to a file, as the runs are waited for in
# any order.
fuzz_one() {
  local target="$1"
  local work="$build/corpus/$target" artifacts="$build/artifacts/$target" seeds="$root/fuzz/corpus/$target"
  local dict="$root/fuzz/dict/$target.dict"
  mkdir -p "$work" "$artifacts"
  local args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
              -artifact_prefix="$artifacts/")
  [[ -f "$dict" ]] && args+=(-dict="$dict")
  # shellcheck disable=SC2206
  [[ -n "${options[$target]:-}" ]] && args+=(${options[$target]})
  # New inputs go to the working corpus only; the seed folder stays as committed.
  local corpora=("$work")
  [[ -d "$seeds" ]] && corpora+=("$seeds")
  local rc=0
  "$(exe_of "$target")" "${args[@]}" "${corpora[@]}" >"$logs/$target.log" 2>&1 || rc=$?
  echo "$rc" >"$logs/$target.rc"
}

for target in "${targets[@]}"; do
  rm -f "$logs/$target.rc"
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n || true; done
  echo "--- $target: fuzzing for ${seconds}s"
  fuzz_one "$target" &
done
wait

failed=0
for target in "${targets[@]}"; do
  log="$logs/$target.log"
  rc="$(cat "$logs/$target.rc" 2>/dev/null || echo 1)"
  if [[ "$rc" != 0 ]]; then
    report_finding "$target" "$log"
    failed=1
    continue
  fi
  # The last status line: executions, coverage (edges), features and corpus size.
  status="$(grep -E '^#[0-9]+.*cov: ' "$log" | tail -n 1 | sed -E 's/^#([0-9]+)[[:space:]]+[A-Z]+[[:space:]]+/\1 runs, /; s/ lim: .*//')"
  speed="$(sed -n 's/^stat::average_exec_per_sec:[[:space:]]*//p' "$log")"
  echo "--- $target: no findings: ${status:-no status} (${speed:-?} runs/s)"
done
if ((failed)); then
  echo "=== fuzz: FINDINGS (see above)" >&2
  exit 1
fi
echo "=== fuzz: no findings"
