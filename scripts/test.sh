#!/usr/bin/env bash
# The test command: installs what is missing, builds, and runs every test (unit, gui, e2e, package). With
# no arguments it then runs the whole suite again under AddressSanitizer and UBSan, the unit, gui and e2e
# tests under ThreadSanitizer, and each fuzz target for a bounded time. Arguments go to CTest, for the first
# run alone.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
"$top/scripts/build.sh"
cd "$top/build"
ctest --output-on-failure --timeout 300 -j "$(nproc)" "$@"
if [ $# -eq 0 ]; then
  "$top/scripts/sanitize.sh" asan
  # The listener's, the encoder lock's and the forms' threads, with every child program's reports checked.
  "$top/scripts/sanitize.sh" tsan
  "$top/scripts/fuzz.sh"
fi
