#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz and runs each from its seed corpus for a bounded
# time (DOORLOCK_FUZZ_SECONDS, 30 by default). Extra arguments go to CTest.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
"$top/scripts/deps.sh"
folder="$top/build-fuzz"
CC=clang CXX=clang++ cmake -S "$top" -B "$folder" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDOORLOCK_WERROR=ON \
      -DDOORLOCK_FUZZ=ON -DDOORLOCK_BUILD_BENCH=OFF -DDOORLOCK_FUZZ_SECONDS="${DOORLOCK_FUZZ_SECONDS:-30}" > /dev/null
cmake --build "$folder" -j "$(nproc)" --target fuzz_request fuzz_settings fuzz_datetime fuzz_card_identifier \
      fuzz_text fuzz_rf_frame
cd "$folder"
ctest --output-on-failure -L fuzz "$@"
