#!/usr/bin/env bash
# Runs one Windows program of the cross-built tree under Wine, in the build's own prefix: the emulator
# through which ctest and gtest_discover_tests start the Windows tests.
#   wine-exec.sh PREFIX PROGRAM.exe [ARGUMENTS...]
set -euo pipefail

export WINEPREFIX="$1"
shift
export WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=

# One Wine server for a run of tests, lingering a minute after the last program, so each test does not
# start Wine again. It must hold none of this program's pipes, or ctest waits for it to close them, nor the
# lock below.
start_server() { wineserver -p60 </dev/null >/dev/null 2>&1 8>&- || true; }

# The first program makes the prefix (Wine's first start takes seconds); any started meanwhile waits for it.
if [ ! -e "$WINEPREFIX/made" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  exec 8>"$WINEPREFIX.lock"
  flock 8
  if [ ! -e "$WINEPREFIX/made" ]; then
    rm -rf "$WINEPREFIX"
    mkdir "$WINEPREFIX"
    start_server
    if ! wineboot --init </dev/null >"$WINEPREFIX.boot.log" 2>&1 8>&-; then
      echo "wine-exec.sh: wineboot failed to make $WINEPREFIX (see $WINEPREFIX.boot.log)" >&2
      exit 1
    fi
    touch "$WINEPREFIX/made"
  fi
  exec 8>&-
fi
start_server

# msvcrt writes CR LF into a pipe; the test listing and ctest's output want plain lines.
wine "$@" | tr -d '\r'
