#!/usr/bin/env bash
# Runs the benchmarks and prints one table of figures against their targets.
#   ./bench.sh            every figure (about 6 minutes once the programs are built)
#   ./bench.sh --quick    without the updates at 57600 baud (under a minute)
# Further options go to bench/bench.py (--keep, --json FILE, --strict, --only NAME).
# Builds into build/ as test.sh does, only the programs the benchmarks run.
set -euo pipefail
cd "$(dirname "$0")"

./scripts/install-deps.sh

export QT_QPA_PLATFORM=offscreen
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target flash-update-cli radio-sim bench-frame bench-transcript bench-startup

exec python3 bench/bench.py --build build "$@"
