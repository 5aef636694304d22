#!/usr/bin/env bash
# The run command: installs what is missing, builds, prepares the runtime folder run/ with the encoder
# simulator on COM1 and a card on it, and starts the server (offscreen when there is no display).
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
"$top/scripts/build.sh"

bin="$top/build/bin"
run="${DOORLOCK_RUN_DIR:-$top/run}"
mkdir -p "$run"
# The server finds every file beside itself, so the folder is a complete installation.
for f in ostrel-doorlock libscRFwt7.so libscRFwt8.so; do
  cp -f "$bin/$f" "$run/$f"
done
if [ -x "$bin/doorlock-newdb" ] && [ ! -e "$run/Client.mdb" ]; then
  "$bin/doorlock-newdb" "$run/Client.mdb"
fi
printf '[Ports]\r\nCOM1=%s\r\n[Serial]\r\nTimeoutMs=5000\r\n' "$run/ttyRF" > "$run/scRFwt.ini"

"$bin/rf-encoder-sim" --port "$run/ttyRF" --control "$run/sim.sock" --card A1B2C3D4 --delay 300 &
sim=$!
trap 'kill -TERM $sim 2>/dev/null || true; wait $sim 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do
  [ -e "$run/ttyRF" ] && [ -e "$run/sim.sock" ] && break
  sleep 0.05
done

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  export QT_QPA_PLATFORM=offscreen
fi
port=$(sed -n 's/^[Dd][Oo][Oo][Rr][Ll][Oo][Cc][Kk][Pp][Oo][Rr][Tt][Nn][Oo]=\([0-9]*\).*/\1/p' "$run/Option.ini" 2>/dev/null | head -n1 || true)
cat <<EOT
Server folder: $run (Option.ini, the daily .LOG and Client.mdb live here)
Encoder simulator on COM1 with card A1B2C3D4; control socket $run/sim.sock
Try, from another terminal:
  $bin/doorlock-client --port ${port:-8886} read
  $bin/doorlock-client --port ${port:-8886} issue --room 08
  $bin/rf-encoder-sim --send $run/sim.sock show
Stop with Ctrl+C (or: kill -TERM <pid of ostrel-doorlock>); closing the window asks for the administrator password.
EOT
"$run/ostrel-doorlock" &
server=$!
trap 'kill -TERM $server 2>/dev/null || true; wait $server 2>/dev/null || true; kill -TERM $sim 2>/dev/null || true; wait $sim 2>/dev/null || true' EXIT INT TERM
wait $server
