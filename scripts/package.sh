#!/usr/bin/env bash
# The package command: installs what is missing, builds, and makes the Debian package in build/.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
"$top/scripts/build.sh"
cd "$top/build"
cpack -G DEB
ls -l "$top"/build/*.deb
