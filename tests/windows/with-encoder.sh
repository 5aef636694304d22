#!/usr/bin/env bash
# Runs one command with the encoder simulator on the pty that the build's Wine prefix maps COM1 to
# (wine-exec.sh), and ends the simulator after it, by its process id: the Windows tests of the driver over
# the vendor's DLLs, which open COM1 themselves. The command finds the simulator and its control socket in
# DOORLOCK_SIMULATOR and DOORLOCK_SIMULATOR_CONTROL.
#   with-encoder.sh SIMULATOR PREFIX COMMAND [ARGUMENTS...]
set -euo pipefail

simulator="$1"
ports="$2-ports"
shift 2
# Listing the tests (gtest_discover_tests, while building) needs no encoder, and must not take the link from
# a simulator that a test of the same build runs.
for argument in "$@"; do
  if [ "$argument" = "--gtest_list_tests" ]; then
    exec "$@"
  fi
done
if [ ! -x "$simulator" ]; then
  echo "with-encoder.sh: no encoder simulator at $simulator: build the Linux tree first (scripts/build.sh)" >&2
  exit 1
fi
mkdir -p "$ports"
rm -f "$ports/COM1" "$ports/sim.sock"
# A blank card 1F on the encoder; the simulator holds none of the test's pipes.
"$simulator" --port "$ports/COM1" --control "$ports/sim.sock" --card 1F </dev/null >"$ports/sim.log" 2>&1 &
sim=$!
trap 'kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true' EXIT
# Up once its link and its socket are there; gone means it could not start.
deadline=$((SECONDS + 20))
until [ -L "$ports/COM1" ] && [ -S "$ports/sim.sock" ]; do
  if ! kill -0 "$sim" 2>/dev/null || [ $SECONDS -ge $deadline ]; then
    echo "with-encoder.sh: the encoder simulator did not start:" >&2
    cat "$ports/sim.log" >&2
    exit 1
  fi
  sleep 0.01
done
export DOORLOCK_SIMULATOR="$simulator" DOORLOCK_SIMULATOR_CONTROL="$ports/sim.sock"
"$@"
