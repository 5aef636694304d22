#!/usr/bin/env bash
# Installs what is missing, then configures and builds everything into build/bin.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
"$top/scripts/deps.sh"
cmake -S "$top" -B "$top/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDOORLOCK_WERROR=ON ${DOORLOCK_CMAKE_ARGS:-}
cmake --build "$top/build" -j "$(nproc)"
