#!/usr/bin/env bash
# Runs every fuzz target for SECONDS seconds, two at a time (fuzz/run.sh does the work: it builds
# the targets in build-fuzz, replays the inputs of earlier findings and fails on any finding).
#   ./fuzz.sh SECONDS [TARGET...]
#   FUZZ_JOBS=1 ./fuzz.sh 600     one target at a time
set -euo pipefail
if (($# < 1)) || [[ ! "$1" =~ ^[0-9]+$ ]]; then
  echo "usage: ./fuzz.sh SECONDS [TARGET...]" >&2
  echo "targets: reader_fuzzer reply_fuzzer profile_fuzzer framereader_fuzzer" >&2
  exit 2
fi
exec "$(dirname "$0")/fuzz/run.sh" "$@"
