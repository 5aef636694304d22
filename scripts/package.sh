#!/usr/bin/env bash
# The package command: installs what is missing, builds what the package holds, and makes the Debian
# package in build/.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
"$top/scripts/build.sh" --shipped
cmake --build "$top/build" -j "$(nproc)" --target doorlock_package_files
cd "$top/build"
cpack -G DEB
ls -l "$top"/build/*.deb
