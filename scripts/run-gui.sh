#!/usr/bin/env bash
# Starts flash-update against a serial device, e.g. the pseudo-terminal that radio-sim prints,
# in a working directory of its own whose update.ini names that device.
#
#   scripts/run-gui.sh <device> [working directory] [-- arguments for flash-update]
#
# FLASH_UPDATE names the program (default: build/app/flash-update).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
if [[ $# -lt 1 ]]; then
  echo "usage: $0 <device> [working directory] [-- arguments for flash-update]" >&2
  exit 2
fi
device="$1"
shift
work="$root/out/gui"
if [[ $# -gt 0 && "$1" != "--" ]]; then
  work="$1"
  shift
fi
[[ "${1:-}" == "--" ]] && shift
program="${FLASH_UPDATE:-$root/build/app/flash-update}"
if [[ "$program" == */* ]]; then
  program="$(cd "$(dirname "$program")" && pwd)/$(basename "$program")"   # before the cd below
fi
if [[ ! -x "$program" ]] && ! command -v "$program" >/dev/null; then
  echo "no program $program: build it first (cmake --build build --target flash-update)" >&2
  exit 1
fi

mkdir -p "$work"
# The program reads its port from update.ini in the working directory (and rewrites the file at
# exit); STOP ON ERRORS is only ever written, so the file holds nothing else worth keeping.
printf '[INTERFACE]\r\nCOMPORT=%s\r\nSTOP ON ERRORS=0\r\n' "$device" > "$work/update.ini"
cd "$work"
exec "$program" "$@"
