#!/usr/bin/env bash
# The server beside a bare server of the same framing, in one run: starts the built server in a temporary
# runtime folder with the encoder simulator and runs each load against both, alternating, three times;
# prints requests/s and latency percentiles with the median of three and each as a ratio to the baseline.
# ReadCard at 1, 8 and 32 clients also runs against doorlock-samework-server (the same work per request
# done plainly, beside an encoder simulator of its own), with CPU time per request from /proc/PID/stat and
# system calls per request from a shorter run under strace -c -f, each program's median of three.
# Nine short back-to-back pairs of the two then give the ratios' median, the figure least moved by the
# machine's drift. Last, bench/instructions.sh counts the instructions per request, which no drift moves.
#   bench/run-bench.sh [BUILD_FOLDER]     (default: build-release, made with a Release build when missing)
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$top/build-release}"
if [ ! -x "$build/bin/ostrel-doorlock" ]; then
  "$top/scripts/deps.sh"
  # shellcheck disable=SC2086
  cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DDOORLOCK_WERROR=ON -DDOORLOCK_BUILD_TESTS=OFF \
    ${DOORLOCK_CMAKE_ARGS:-} > /dev/null
  cmake --build "$build" -j "$(nproc)"
fi
if ! command -v strace > /dev/null || ! command -v valgrind > /dev/null; then
  "$top/scripts/deps.sh"
fi
bin="$build/bin"
find_tool() { find "$build" -name "$1" -type f -perm -u+x | head -n1; }
loadgen="$(find_tool doorlock-loadgen)"
baseline_server="$(find_tool doorlock-baseline-server)"
samework_server="$(find_tool doorlock-samework-server)"
if [ -z "$loadgen" ] || [ -z "$baseline_server" ] || [ -z "$samework_server" ]; then
  cmake --build "$build" -j "$(nproc)" --target doorlock-loadgen doorlock-baseline-server doorlock-samework-server
  loadgen="$(find_tool doorlock-loadgen)"
  baseline_server="$(find_tool doorlock-baseline-server)"
  samework_server="$(find_tool doorlock-samework-server)"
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

# shellcheck source=bench/test-ports.sh
source "$top/bench/test-ports.sh"
take_port server_port
take_port baseline_port
take_port samework_port
for f in ostrel-doorlock libscRFwt7.so libscRFwt8.so; do cp "$bin/$f" "$work/$f"; done
"$bin/doorlock-newdb" "$work/Client.mdb" > /dev/null
printf '[SysOption]\r\nDoorlockPortNo=%s\r\n[DoorlockOption]\r\nPortName=COM1\r\nHotelId=12345678\r\nUseNativeDoorlockDb=1\r\nSaveDoorlockRecord=1\r\n' \
  "$server_port" > "$work/Option.ini"
printf '[Ports]\r\nCOM1=%s\r\n[Serial]\r\nTimeoutMs=5000\r\n' "$work/ttyRF" > "$work/scRFwt.ini"
"$bin/rf-encoder-sim" --port "$work/ttyRF" --control "$work/sim.sock" --card 1F > /dev/null 2>&1 &
pids+=($!)
for _ in $(seq 1 200); do [ -e "$work/sim.sock" ] && break; sleep 0.05; done
sim() { "$bin/rf-encoder-sim" --send "$work/sim.sock" "$@" > /dev/null; }
# The same-work program's folder: its own copy of the library, and its own simulator, so that the two never
# share a serial line.
mkdir "$work/samework"
cp "$bin/libscRFwt7.so" "$work/samework/"
printf '[Ports]\r\nCOM1=%s\r\n[Serial]\r\nTimeoutMs=5000\r\n' "$work/samework/ttyRF" > "$work/samework/scRFwt.ini"
"$bin/rf-encoder-sim" --port "$work/samework/ttyRF" --card 1F > /dev/null 2>&1 &
pids+=($!)
for _ in $(seq 1 200); do [ -e "$work/samework/ttyRF" ] && break; sleep 0.05; done
QT_QPA_PLATFORM=offscreen "$work/ostrel-doorlock" > /dev/null 2>&1 &
server_pid=$!
pids+=("$server_pid")
"$baseline_server" "$baseline_port" &
baseline_pid=$!
pids+=("$baseline_pid")
"$samework_server" "$samework_port" "$work/samework" &
samework_pid=$!
pids+=("$samework_pid")
for port in "$server_port" "$samework_port"; do
  for _ in $(seq 1 200); do "$loadgen" --port "$port" --kind read --requests 1 --clients 1 > /dev/null 2>&1 && break; sleep 0.1; done
done

rss_kb() { awk '/VmRSS/ {print $2}' "/proc/$server_pid/status"; }
field() { sed -n "s/\(^\|.* \)$1=\([0-9.]*\).*/\2/p"; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
declare -A port_of=([server]=$server_port [samework]=$samework_port [baseline]=$baseline_port)
declare -A pid_of=([server]=$server_pid [samework]=$samework_pid [baseline]=$baseline_pid)
# User and system CPU time of all the process's threads so far, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# One load against one program; prints the load generator's line with cpu_us= (CPU per request) added.
measured_load() {
  local who="$1" before after line
  shift
  before=$(cpu_ticks "${pid_of[$who]}")
  line="$("$loadgen" --port "${port_of[$who]}" "$@" || true)"
  after=$(cpu_ticks "${pid_of[$who]}")
  echo "$line cpu_us=$(echo "$line" | awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" \
    '{n = 0; for (i = 1; i <= NF; ++i) if ($i ~ /^requests=/) n = substr($i, 10) + 0;
      printf "%.1f", (n > 0 ? t * 1e6 / hz / n : 0)}')"
}
# One shorter load with strace -c -f attached to the running program; prints calls= and futex= per request.
traced_load() {
  local who="$1" pid tracer line requests
  shift
  pid="${pid_of[$who]}"
  strace -c -f -q -o "$work/strace.out" -p "$pid" 2> /dev/null &
  tracer=$!
  # Every thread is traced before the load starts.
  for _ in $(seq 1 200); do
    if ! grep -hs '^TracerPid:' /proc/"$pid"/task/*/status | grep -q 'TracerPid:[[:space:]]*0$'; then break; fi
    sleep 0.05
  done
  line="$("$loadgen" --port "${port_of[$who]}" "$@" || true)"
  kill -TERM "$tracer"
  wait "$tracer" || true
  requests=$(echo "$line" | field requests)
  awk -v n="${requests:-0}" '$NF == "total" {calls = $4} $NF == "futex" {futex = $4}
    END {printf "calls=%.1f futex=%.1f\n", (n > 0 ? calls / n : 0), (n > 0 ? futex / n : 0)}' "$work/strace.out"
}

# name | loadgen arguments | whether the baseline runs it too
scenarios=(
  "read-1|--kind read --clients 1 --requests 20000|yes"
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
    results["$name|server|$round"]="$(measured_load server $args)"
    case "$name" in
      read-1 | read-8 | read-32)
        # shellcheck disable=SC2086
        results["$name|samework|$round"]="$(measured_load samework $args)"
        ;;
    esac
    if [ "$with_baseline" = yes ]; then
      # shellcheck disable=SC2086
      results["$name|baseline|$round"]="$(measured_load baseline $args)"
    fi
  done
done
# System calls under strace, which slows every call: shorter loads, still alternating.
traced=(
  "read-1|--kind read --clients 1 --requests 1000"
  "read-8|--kind read --clients 8 --requests 3000"
  "read-32|--kind read --clients 32 --requests 3000"
)
for round in 1 2 3; do
  for s in "${traced[@]}"; do
    IFS='|' read -r name args <<< "$s"
    for who in server samework baseline; do
      # shellcheck disable=SC2086
      results["$name|$who|$round|traced"]="$(traced_load "$who" $args)"
    done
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

median_of() { for r in 1 2 3; do echo "${results["$1|$2|$r${4:-}"]}" | field "$3"; done | median; }
printf '\nReadCard beside the same work done plainly (median of three alternating runs; CPU: user+system time of the\n'
printf 'process per request; calls and futex: system calls per request under strace -c -f, a shorter run)\n'
printf '%-8s %-10s %10s %8s %8s %8s %8s %8s\n' clients program "req/s" p50_us p99_us cpu_us calls futex
for clients in 1 8 32; do
  name="read-$clients"
  for who in server samework baseline; do
    printf '%-8s %-10s %10s %8s %8s %8s %8s %8s\n' "$clients" "$who" "$(median_of "$name" "$who" rps)" \
      "$(median_of "$name" "$who" p50_us)" "$(median_of "$name" "$who" p99_us)" \
      "$(median_of "$name" "$who" cpu_us)" "$(median_of "$name" "$who" calls '|traced')" \
      "$(median_of "$name" "$who" futex '|traced')"
  done
  awk -v a="$(median_of "$name" server rps)" -v b="$(median_of "$name" samework rps)" \
    -v c="$(median_of "$name" server p99_us)" -v d="$(median_of "$name" samework p99_us)" \
    -v e="$(median_of "$name" server cpu_us)" -v f="$(median_of "$name" samework cpu_us)" \
    'function r(x, y) {return y > 0 ? sprintf("%.2f", x / y) : "-"}
     BEGIN {printf "%-8s server / same-work: req/s %s, p99 %s, CPU %s\n", "", r(a, b), r(c, d), r(e, f)}'
done

# Paired runs: this machine's speed drifts by 10-15 % over minutes, more than the difference between the two
# programs, so each short server run is compared with the same-work run right after it, and the ratios' median
# is the verdict.
pairs=9
printf '\nServer / same-work in %s back-to-back pairs of 6,000 ReadCards (median of the pairs'"'"' ratios, lowest-highest)\n' \
  "$pairs"
printf '%-8s %-22s %-22s %-22s\n' clients "req/s" p99 CPU
declare -A paired
for pair in $(seq 1 "$pairs"); do
  for clients in 1 8 32; do
    for who in server samework; do
      paired["$clients|$who|$pair"]="$(measured_load "$who" --kind read --clients "$clients" --requests 6000)"
    done
  done
done
pair_ratios() {
  for pair in $(seq 1 "$pairs"); do
    awk -v a="$(echo "${paired["$1|server|$pair"]}" | field "$2")" \
      -v b="$(echo "${paired["$1|samework|$pair"]}" | field "$2")" 'BEGIN {if (b > 0) printf "%.3f\n", a / b}'
  done | sort -n | awk '{a[NR] = $1} END {if (NR) printf "%.2f (%.2f-%.2f)", a[int((NR + 1) / 2)], a[1], a[NR]}'
}
for clients in 1 8 32; do
  printf '%-8s %-22s %-22s %-22s\n' "$clients" "$(pair_ratios "$clients" rps)" "$(pair_ratios "$clients" p99_us)" \
    "$(pair_ratios "$clients" cpu_us)"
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
# The writer of the held transaction names itself, so that the end of the run can stop it and need not wait.
(printf 'BEGIN EXCLUSIVE;\nINSERT INTO T_Room VALUES ('"'"'held'"'"', NULL);\n'
  echo "$BASHPID" > "$work/holder-writer.pid"
  exec sleep 600) | sqlite3 "$work/Client.mdb" &
holder=$!
pids+=("$holder")
sleep 1
"$loadgen" --port "$server_port" --kind issue --clients 1 --requests 20 > /dev/null
hung_p99=$(read_p99)
kill "$holder" "$(cat "$work/holder-writer.pid")" 2>/dev/null || true
pkill -f "sqlite3 $work/Client.mdb" 2>/dev/null || true
printf '\nReadCard at 8 clients, p99: %s us with the store healthy, %s us with Client.mdb locked by another program (%s x)\n' \
  "$healthy_p99" "$hung_p99" "$(awk -v a="$hung_p99" -v b="$healthy_p99" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')"

# Memory: resident size before and after 100,000 requests.
before=$(rss_kb)
"$loadgen" --port "$server_port" --kind read --clients 8 --requests 100000 > /dev/null
after=$(rss_kb)
printf 'resident memory: %s kB before, %s kB after 100,000 requests: %s kB growth\n' "$before" "$after" \
  "$((after - before))"

# Instructions per request under callgrind, which the machine's load does not move.
echo
"$top/bench/instructions.sh" "$build"

# ReadCard through the Wine bridge beside the library loaded directly; says so and skips where Wine cannot run.
"$top/bench/wine-bench.sh" "$build"
