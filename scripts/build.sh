#!/usr/bin/env bash
# Installs what is missing, then configures and builds into build/:
#   build.sh            everything: what ships into build/bin, the tests, the benchmarks
#   build.sh --shipped  only what ships: the server, the two encoder libraries, the tools and the simulator
#                       (a new build/ is then configured without tests and benchmarks, which need more
#                       packages; an existing one keeps its settings)
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="$top/build"
if [ "${1:-}" = "--shipped" ]; then
  "$top/scripts/deps.sh" shipped
  parts=()
  if [ ! -f "$build/CMakeCache.txt" ]; then
    parts=(-DDOORLOCK_BUILD_TESTS=OFF -DDOORLOCK_BUILD_BENCH=OFF)
  fi
  cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDOORLOCK_WERROR=ON "${parts[@]}" \
        ${DOORLOCK_CMAKE_ARGS:-}
  cmake --build "$build" -j "$(nproc)" --target doorlock_shipped
else
  "$top/scripts/deps.sh"
  cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDOORLOCK_WERROR=ON \
        -DDOORLOCK_BUILD_TESTS=ON -DDOORLOCK_BUILD_BENCH=ON ${DOORLOCK_CMAKE_ARGS:-}
  cmake --build "$build" -j "$(nproc)"
fi
