#!/usr/bin/env bash
# The server beside a bare server of the same framing, in one run: starts the built server in a temporary
# runtime folder with the encoder simulator and runs each load against both, alternating, three times;
# prints requests/s and latency percentiles with the median of three and each as a ratio to the baseline.
#   bench/run-bench.sh [BUILD_FOLDER]     (default: build-release, made with a Release build when missing)
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$top/build-release}"
if [ ! -x "$build/bin/ostrel-doorlock" ]; then
  "$top/scripts/deps.sh"
  cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DDOORLOCK_WERROR=ON -DDOORLOCK_BUILD_TESTS=OFF > /dev/null
  cmake --build "$build" -j "$(nproc)"
fi
bin="$build/bin"
find_tool() { find "$build" -name "$1" -type f -perm -u+x | head -n1; }
loadgen="$(find_tool doorlock-loadgen)"
baseline_server="$(find_tool doorlock-baseline-server)"
if [ -z "$loadgen" ] || [ -z "$baseline_server" ]; then
  cmake --build "$build" -j "$(nproc)" --target doorlock-loadgen doorlock-baseline-server
  loadgen="$(find_tool doorlock-loadgen)"
  baseline_server="$(find_tool doorlock-baseline-server)"
fi
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

work="$(mktemp -d /tmp/doorlock-bench-XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null ||
  echo $((20000 + RANDOM % 20000)); }
server_port=$(free_port)
baseline_port=$(free_port)
for f in ostrel-doorlock libscRFwt7.so libscRFwt8.so; do cp "$bin/$f" "$work/$f"; done
"$bin/doorlock-newdb" "$work/Client.mdb" > /dev/null
printf '[SysOption]\r\nDoorlockPortNo=%s\r\n[DoorlockOption]\r\nPortName=COM1\r\nHotelId=12345678\r\nUseNativeDoorlockDb=1\r\nSaveDoorlockRecord=1\r\n' \
  "$server_port" > "$work/Option.ini"
printf '[Ports]\r\nCOM1=%s\r\n[Serial]\r\nTimeoutMs=5000\r\n' "$work/ttyRF" > "$work/scRFwt.ini"
"$bin/rf-encoder-sim" --port "$work/ttyRF" --control "$work/sim.sock" --card 1F > /dev/null 2>&1 &
pids+=($!)
for _ in $(seq 1 200); do [ -e "$work/sim.sock" ] && break; sleep 0.05; done
sim() { "$bin/rf-encoder-sim" --send "$work/sim.sock" "$@" > /dev/null; }
QT_QPA_PLATFORM=offscreen "$work/ostrel-doorlock" > /dev/null 2>&1 &
server_pid=$!
pids+=($server_pid)
"$baseline_server" "$baseline_port" &
pids+=($!)
for _ in $(seq 1 200); do "$loadgen" --port "$server_port" --kind read --requests 1 --clients 1 > /dev/null 2>&1 && break; sleep 0.1; done

rss_kb() { awk '/VmRSS/ {print $2}' "/proc/$server_pid/status"; }
field() { sed -n "s/.* $1=\([0-9.]*\).*/\1/p"; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# name | loadgen arguments | whether the baseline runs it too
scenarios=(
  "read-1|--kind read --clients 1 --requests 5000|yes"
  "read-8|--kind read --clients 8 --requests 20000|yes"
  "read-32|--kind read --clients 32 --requests 20000|yes"
  "erase-8|--kind erase --clients 8 --requests 20000|yes"
  "issue-8 (store on)|--kind issue --clients 8 --requests 3000|yes"
  "read-1 beside 1000 idle|--kind read --clients 1 --requests 3000 --idle 1000|yes"
)
declare -A results
echo "machine: $(nproc) cores, $(uname -sr); server folder $work"
for round in 1 2 3; do
  for s in "${scenarios[@]}"; do
    IFS='|' read -r name args with_baseline <<< "$s"
    sim delay 0
    # shellcheck disable=SC2086
    results["$name|server|$round"]="$("$loadgen" --port "$server_port" $args || true)"
    if [ "$with_baseline" = yes ]; then
      # shellcheck disable=SC2086
      results["$name|baseline|$round"]="$("$loadgen" --port "$baseline_port" $args || true)"
    fi
  done
done

printf '\n%-26s %10s %8s %8s %8s | %10s %8s %8s %8s | %9s %9s\n' scenario "server/s" p50_us p99_us max_us \
  "base/s" p50_us p99_us max_us "ratio/s" "ratio p99"
for s in "${scenarios[@]}"; do
  IFS='|' read -r name _ _ <<< "$s"
  row=()
  for who in server baseline; do
    for metric in rps p50_us p99_us max_us; do
      row+=("$(for r in 1 2 3; do echo "${results["$name|$who|$r"]}" | field "$metric"; done | median)")
    done
  done
  ratio=$(awk -v a="${row[0]}" -v b="${row[4]}" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')
  ratio99=$(awk -v a="${row[2]}" -v b="${row[6]}" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')
  printf '%-26s %10s %8s %8s %8s | %10s %8s %8s %8s | %9s %9s\n' "$name" "${row[@]}" "$ratio" "$ratio99"
done

# Beside a real encoder's pace the server's own cost should vanish: 8 clients, each operation 1000 ms.
sim delay 1000
slow=()
for _ in 1 2 3; do
  slow+=("$("$loadgen" --port "$server_port" --kind read --clients 8 --requests 10 | field seconds)")
done
sim delay 0
slow_median=$(printf '%s\n' "${slow[@]}" | median)
printf '\n8 clients beside a 1000 ms encoder: 10 requests in %s s (median of three): %s%% added\n' "$slow_median" \
  "$(awk -v s="$slow_median" 'BEGIN {printf "%.2f", (s / 10 - 1) * 100}')"

# A store that does not answer must not reach the requests: ReadCard at 8 clients while another program holds
# Client.mdb locked (and new cards wait in the journal), against the same load with the store healthy.
read_p99() {
  for _ in 1 2 3; do "$loadgen" --port "$server_port" --kind read --clients 8 --requests 20000 | field p99_us; done |
    median
}
healthy_p99=$(read_p99)
(printf 'BEGIN EXCLUSIVE;\nINSERT INTO T_Room VALUES ('"'"'held'"'"', NULL);\n'
  sleep 600) | sqlite3 "$work/Client.mdb" &
holder=$!
pids+=($holder)
sleep 1
"$loadgen" --port "$server_port" --kind issue --clients 1 --requests 20 > /dev/null
hung_p99=$(read_p99)
kill "$holder" 2>/dev/null || true
pkill -f "sqlite3 $work/Client.mdb" 2>/dev/null || true
printf '\nReadCard at 8 clients, p99: %s us with the store healthy, %s us with Client.mdb locked by another program (%s x)\n' \
  "$healthy_p99" "$hung_p99" "$(awk -v a="$hung_p99" -v b="$healthy_p99" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')"

# Memory: resident size before and after 100,000 requests.
before=$(rss_kb)
"$loadgen" --port "$server_port" --kind read --clients 8 --requests 100000 > /dev/null
after=$(rss_kb)
printf 'resident memory: %s kB before, %s kB after 100,000 requests: %s kB growth\n' "$before" "$after" \
  "$((after - before))"
