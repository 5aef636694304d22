#!/usr/bin/env bash
# The test command: installs what is missing, builds everything, and runs the normal suite with CTest
# (labels unit, gui, e2e, package, and system: the package under a real systemd in a container, skipped
# where none can be booted). Arguments go to CTest, e.g. -L unit. The sanitizer and fuzz runs come
# on top in scripts/test-full.sh.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
"$top/scripts/build.sh"
cd "$top/build"
ctest --output-on-failure --timeout 300 -j "$(nproc)" "$@"
