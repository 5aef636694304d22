#!/usr/bin/env bash
# The test command: installs what is missing, builds, and runs every test (unit, gui and e2e).
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
"$top/scripts/build.sh"
cd "$top/build"
ctest --output-on-failure --timeout 300 -j "$(nproc)" "$@"
