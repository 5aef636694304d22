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
# A server started afresh comes without Wine's helper programs (services.exe, explorer.exe, ...): they are
# started here on /dev/null, since one that the test program started would hold ctest's pipe as long as it
# lives. wineserver exits 2 when one is running already.
start_server() {
  if wineserver -p60 </dev/null >/dev/null 2>&1 8>&-; then
    wineboot </dev/null >/dev/null 2>&1 8>&- || true
  fi
}

# The first program makes the prefix (Wine's first start takes seconds), and whoever finds no server starts it
# with its helpers; any program started meanwhile waits for that under the lock, lest its own Wine start the
# helpers on its pipes.
mkdir -p "$(dirname "$WINEPREFIX")"
exec 8>"$WINEPREFIX.lock"
flock 8
# COM1 leads to the link where with-encoder.sh puts the encoder simulator's pty; every other port is switched
# off, since Wine would take an unmapped COMn for /dev/ttyS(n-1), the machine's own (its console, here).
# Wine reads the ports when its server starts.
ports="$WINEPREFIX-ports"
if [ ! -e "$WINEPREFIX/made" ] || [ "$(cat "$WINEPREFIX/made")" != "$ports/COM1" ]; then
  wineserver -k </dev/null >/dev/null 2>&1 8>&- || true
  rm -rf "$WINEPREFIX"
  mkdir "$WINEPREFIX"
  start_server
  if ! wineboot --init </dev/null >"$WINEPREFIX.boot.log" 2>&1 8>&-; then
    echo "wine-exec.sh: wineboot failed to make $WINEPREFIX (see $WINEPREFIX.boot.log)" >&2
    exit 1
  fi
  for n in 1 2 3 4 5 6 7 8 9; do
    device=""
    if [ "$n" = 1 ]; then
      device="$ports/COM1"
    fi
    wine reg add 'HKLM\Software\Wine\Ports' /v "COM$n" /d "$device" /f </dev/null >>"$WINEPREFIX.boot.log" 2>&1 8>&-
  done
  wineserver -k </dev/null >/dev/null 2>&1 8>&- || true
  wineserver -w </dev/null >/dev/null 2>&1 8>&- || true
  echo "$ports/COM1" >"$WINEPREFIX/made"
fi
start_server
exec 8>&-

# msvcrt writes CR LF into a pipe; the test listing and ctest's output want plain lines.
wine "$@" | tr -d '\r'
