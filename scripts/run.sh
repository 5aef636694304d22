#!/usr/bin/env bash
# The run command: installs what is missing, builds what ships (no tests, no benchmarks), prepares the
# runtime folder run/ with the encoder simulator on COM1 and a card on it, and starts the server (offscreen
# when there is no display).
# DOORLOCK_RUN_DIR chooses another runtime folder; DOORLOCK_BIN_DIR takes the programs from a finished build
# there instead of building.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
if [ -n "${DOORLOCK_BIN_DIR:-}" ]; then
  bin="$DOORLOCK_BIN_DIR"
else
  "$top/scripts/build.sh" --shipped
  bin="$top/build/bin"
fi

run="${DOORLOCK_RUN_DIR:-$top/run}"
mkdir -p "$run"
run="$(cd "$run" && pwd)"

# One server per folder. The lock is held by this script and inherited by the server and the simulator, so
# it lasts as long as any of them runs; a server started by hand is found by its program file.
exec 9>>"$run/.run.lock"
server_running() {
  local exe
  for exe in /proc/[0-9]*/exe; do
    case "$(readlink "$exe" 2>/dev/null)" in
      "$run/ostrel-doorlock" | "$run/ostrel-doorlock (deleted)") return 0 ;;
    esac
  done
  return 1
}
if ! flock -n 9 || server_running; then
  echo "A server is already running in $run; not starting a second one." >&2
  echo "Stop it first (Ctrl+C in its terminal, or kill -TERM <pid of ostrel-doorlock>)." >&2
  exit 1
fi

# A new file renamed over the old one: a program that has loaded the old file keeps its own copy.
install_file() {
  cp -f "$1" "$2.new.$$"
  mv -f "$2.new.$$" "$2"
}
for f in ostrel-doorlock libscRFwt7.so libscRFwt8.so; do
  install_file "$bin/$f" "$run/$f"
done
if [ -x "$bin/doorlock-newdb" ] && [ ! -e "$run/Client.mdb" ]; then
  "$bin/doorlock-newdb" "$run/Client.mdb"
fi
printf '[Ports]\r\nCOM1=%s\r\n[Serial]\r\nTimeoutMs=5000\r\n' "$run/ttyRF" > "$run/scRFwt.ini.new.$$"
mv -f "$run/scRFwt.ini.new.$$" "$run/scRFwt.ini"

"$bin/rf-encoder-sim" --port "$run/ttyRF" --control "$run/sim.sock" --card A1B2C3D4 --delay 300 &
sim=$!
trap 'kill -TERM $sim 2>/dev/null || true; wait $sim 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do
  [ -e "$run/ttyRF" ] && [ -e "$run/sim.sock" ] && break
  sleep 0.05
done

port=$(sed -n 's/^[Dd][Oo][Oo][Rr][Ll][Oo][Cc][Kk][Pp][Oo][Rr][Tt][Nn][Oo]=\([0-9]*\).*/\1/p' "$run/Option.ini" 2>/dev/null | head -n1 || true)
port="${port:-8886}"
echo "Server folder: $run (Option.ini, the daily .LOG and Client.mdb live here)"
echo "Encoder simulator on COM1 with card A1B2C3D4; control socket $run/sim.sock"

# Qt keeps its runtime files where a login session's XDG_RUNTIME_DIR points; without one (a root shell, a
# container) it would warn and fall back to a folder in /tmp.
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  export XDG_RUNTIME_DIR="$run/runtime"
  install -d -m 0700 "$XDG_RUNTIME_DIR"
fi

# The server itself falls back to the offscreen platform when no display can be opened.
"$run/ostrel-doorlock" &
server=$!
trap 'kill -TERM $server 2>/dev/null || true; wait $server 2>/dev/null || true; kill -TERM $sim 2>/dev/null || true; wait $sim 2>/dev/null || true' EXIT INT TERM

# True when the server's own process holds a listening socket on the port (another program on the port
# does not count).
listening() {
  local hex inode
  hex=$(printf '%04X' "$port")
  for inode in $(awk -v p=":$hex" '$2 ~ p"$" && $4 == "0A" { print $10 }' /proc/net/tcp 2>/dev/null); do
    if ls -l "/proc/$server/fd" 2>/dev/null | grep -q "socket:\[$inode\]"; then
      return 0
    fi
  done
  return 1
}
state=waiting
for _ in $(seq 1 200); do
  if ! kill -0 "$server" 2>/dev/null; then state=ended; break; fi
  if listening; then state=listening; break; fi
  sleep 0.05
done
# Paths as typed at the top of the tree, which is where the README's block of the same lines runs them.
shown() {
  case "$1" in
    "$top"/*) printf '%s' "${1#"$top"/}" ;;
    *) printf '%s' "$1" ;;
  esac
}
client="$(shown "$bin")/doorlock-client"
simulator="$(shown "$bin")/rf-encoder-sim --send $(shown "$run")/sim.sock"
if [ "$port" != 8886 ]; then
  client="$client --port $port"
fi
# A check-out after today: a card whose end is not later than its start opens no door.
checkout="$(date -d tomorrow +%F) 12:00:00"
case $state in
  listening)
    cat <<EOT
The server is listening on port $port. Try, from another terminal (at the top of the tree):
  $client read                      # the card's number: 2712847316 (0xA1B2C3D4)
  $client erase
  $client issue --building 01 --floor 02 --room 03 --check-out "$checkout"
  $simulator show   # what lies on the encoder, and what was written on it
  $simulator remove # take the card away: the next read answers 500
Stop with Ctrl+C (or: kill -TERM $server); closing the window asks for the administrator password.
EOT
    ;;
  ended)
    echo "The server ended before it listened; see the log in $run." >&2
    ;;
  *)
    echo "The server runs but is NOT listening on port $port (is the port taken?); see the log in $run." >&2
    echo "Stop it with Ctrl+C (or: kill -TERM $server)." >&2
    ;;
esac
status=0
wait $server || status=$?
exit $status
