#!/usr/bin/env bash
# The main job: a Heron simulated on a pseudo-terminal, updated from the bundled sample file.
# With a display the GUI is started against the simulator; without one the command line
# updates and then verifies the sample, printing the transcript and the result.
set -euo pipefail
cd "$(dirname "$0")"
root=$(pwd)

./scripts/install-deps.sh

targets=(radio-sim flash-update-cli)
gui=0
if [[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]]; then
  gui=1
  targets+=(flash-update)
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target "${targets[@]}"

work=$(mktemp -d "${TMPDIR:-/tmp}/flash-update-run.XXXXXX")
sim_pid=""
cleanup() {
  if [[ -n "$sim_pid" ]]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# radio-sim prints its pseudo-terminal's path as its first line.
coproc SIM { exec "$root/build/sim/radio-sim" --model heron --baud 57600 --image "$work/radio.img" 2>"$work/radio-sim.log"; }
sim_pid=$SIM_PID
if ! read -r -t 10 pty <&"${SIM[0]}"; then
  echo "radio-sim did not start; see $work/radio-sim.log" >&2
  exit 1
fi
echo "Simulated Heron on $pty (working directory $work)"
cp samples/731_sample.ruf "$work/"
printf '[INTERFACE]\r\nCOMPORT=%s\r\n' "$pty" >"$work/update.ini"
cd "$work"

if ((gui)); then
  "$root/build/app/flash-update"
else
  "$root/build/cli/flash-update-cli" update 731_sample.ruf
  "$root/build/cli/flash-update-cli" verify 731_sample.ruf
  echo "Update and verify of 731_sample.ruf confirmed by the simulated radio; trace in $work/comms.txt"
fi
