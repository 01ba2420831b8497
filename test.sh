#!/usr/bin/env bash
# Builds and runs every test: the main build, the sanitizer builds and the fuzz smoke runs.
#   ./test.sh           everything
#   ./test.sh --quick   the main build and its tests only
set -euo pipefail
cd "$(dirname "$0")"

quick=0
[[ "${1:-}" == "--quick" ]] && quick=1

./scripts/install-deps.sh

jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen

echo "=== main build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
(cd build && ctest --output-on-failure -j"$jobs" --timeout 300)

echo "=== flash and app tests under a locale with a decimal comma"
(cd build && LC_ALL=de_DE.UTF-8 LANG=de_DE.UTF-8 ctest --output-on-failure -j"$jobs" --timeout 300 -L '^(flash|app)$')

if ((quick)); then
  exit 0
fi

if [[ -x scripts/sanitizers.sh ]]; then
  ./scripts/sanitizers.sh
fi

if [[ -x fuzz/run.sh ]]; then
  ./fuzz/run.sh 20
fi

echo "=== all tests passed"
