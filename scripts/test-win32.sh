#!/usr/bin/env bash
# The Windows stage of the full proof: the native 32-bit build (scripts/build-win32.sh, the sysroot cold or
# warm), its installer (scripts/installer-win32.sh), and every test of label windows under Wine. Arguments go
# to CTest, e.g. -j6. No test found is a failure, so a stage that built nothing cannot pass. The Linux build's
# own tests of label windows (the Windows program driven from Linux) run last, once the program is built.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
"$top/scripts/build.sh"
"$top/scripts/build-win32.sh"
"$top/scripts/installer-win32.sh"
ctest --test-dir "$top/build-win32" --output-on-failure --timeout 300 --no-tests=error -j "$(nproc)" -L windows "$@"
ctest --test-dir "$top/build" --output-on-failure --timeout 300 --no-tests=error -j "$(nproc)" -L windows "$@"
