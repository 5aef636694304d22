#!/usr/bin/env bash
# The test command: installs what is missing, builds everything, and runs the normal suite with CTest
# (labels unit, gui, e2e, package, and system: the package under a real systemd in a container, skipped
# where none can be booted). Arguments go to CTest, e.g. -L unit. The sanitizer and fuzz runs and the
# Windows stage (label windows, which needs the Windows build: scripts/test-win32.sh) come on top in
# scripts/test-full.sh.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
"$top/scripts/build.sh"
cd "$top/build"
# The tests through the Wine bridge (label wine) need Wine able to start its 32-bit loader, natively or
# through qemu-user (scripts/deps-wine.sh); elsewhere they are left out, and this says so.
skip=(-LE windows)
if ! command -v wine >/dev/null 2>&1; then
  skip=(-LE 'wine|windows')
  echo "test.sh: SKIPPING the Wine tests (label wine): wine is not installed (scripts/deps-wine.sh installs it)"
elif ! wine --version >/dev/null 2>&1 || ! /usr/lib/wine/wine --version >/dev/null 2>&1; then
  skip=(-LE 'wine|windows')
  echo "test.sh: SKIPPING the Wine tests (label wine): Wine's 32-bit loader does not start here (no IA-32 emulation and no qemu-i386 registered with binfmt_misc; scripts/deps-wine.sh registers it)"
fi
# CI must run them: there a skip is a failure.
if [ "${skip[1]}" != windows ] && [ -n "${CI:-}" ]; then
  echo "test.sh: CI is set, so the Wine tests may not be skipped" >&2
  exit 1
fi
ctest --output-on-failure --timeout 300 -j "$(nproc)" "${skip[@]}" "$@"
