#!/usr/bin/env bash
# Pictures of the main window (at start, during a run against the simulated radio, at its end)
# and of every dialog, drawn on a virtual X display (Xvfb) and saved as PNG files: a set at scale 1
# on a 1024x768 screen in the output directory, and a set at scale 2 (QT_SCALE_FACTOR=2) on a
# 1280x800 screen, 640x400 to the window, in its subdirectory scale-2/.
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

# shoot <directory> <screen size> <scale>
shoot() {
  mkdir -p "$1"
  rm -f "$1"/[0-9][0-9]-*.png
  xvfb-run -a -s "-screen 0 ${2}x24" \
    env QT_QPA_PLATFORM=xcb QT_SCALE_FACTOR="$3" "$build/app/flash-screenshots" "$1"
}

mkdir -p "$out"
out="$(cd "$out" && pwd)"
# A screen of a common laptop size; the window and its dialogs fit on it with room to spare.
shoot "$out" 1024x768 1
# A small screen at double scale: the window must fit in 640x400.
shoot "$out/scale-2" 1280x800 2
echo "Pictures in $out and $out/scale-2"
