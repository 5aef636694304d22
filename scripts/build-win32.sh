#!/usr/bin/env bash
# The native 32-bit Windows build in build-win32/: the sysroot of static libraries made once from Debian's
# sources (scripts/deps-win32.sh, cached on the machine), then what builds for Windows so far. The tests
# (label windows) run under Wine with: ctest --test-dir build-win32 -L windows
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="$top/build-win32"
sysroot="$("$top/scripts/deps-win32.sh")"
# The test that moves Option.ini between the builds also builds its Linux side from this tree: the Linux
# build's packages.
"$top/scripts/deps.sh"
# A new sysroot (new sources, a changed script) makes the libraries found before stale: configure afresh.
fresh=()
if [ -f "$build/CMakeCache.txt" ] &&
  [ "$(sed -n 's/^DOORLOCK_WIN32_SYSROOT:[A-Z]*=//p' "$build/CMakeCache.txt")" != "$sysroot" ]; then
  fresh=(--fresh)
fi
cmake "${fresh[@]}" -S "$top" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$top/cmake/MinGwI686Sysroot.cmake" \
      -DDOORLOCK_WIN32_SYSROOT="$sysroot" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDOORLOCK_WERROR=ON \
      ${DOORLOCK_CMAKE_ARGS:-}
cmake --build "$build" -j "${DOORLOCK_WIN32_JOBS:-8}"
