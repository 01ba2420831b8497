#!/usr/bin/env bash
# Pictures of the main window (at start, during a run against the simulated radio, at its end)
# and of every dialog, drawn on a virtual X display (Xvfb) and saved as PNG files.
#
#   scripts/screenshots.sh [output directory]      default: screenshots/
#
# BUILD_DIR names the build to use (default: build/, configured here when missing).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$root/screenshots}"
build="${BUILD_DIR:-$root/build}"

if ! command -v xvfb-run >/dev/null; then
  echo "xvfb-run is missing: install the Debian packages xvfb and xauth" >&2
  exit 1
fi

if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target flash-screenshots -j2 >/dev/null

mkdir -p "$out"
out="$(cd "$out" && pwd)"
rm -f "$out"/[0-9][0-9]-*.png
# A screen of a common laptop size; the window and its dialogs fit on it with room to spare.
xvfb-run -a -s "-screen 0 1024x768x24" \
  env QT_QPA_PLATFORM=xcb "$build/app/flash-screenshots" "$out"
echo "Pictures in $out"
