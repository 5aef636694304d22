#!/usr/bin/env bash
# Instructions per request, counted by valgrind's callgrind, which the machine's load does not move: the
# server (all its threads; the encoder simulator runs outside valgrind and is not counted) serves a short
# and a long run of one load, each in a fresh folder, and the difference of the two totals over the
# difference of the requests is the cost of one request. The short run's process is held alive as long as
# the long one's, so that what runs by the clock (timers, a periodic wake) cancels too. ReadCard is also
# counted for doorlock-samework-server, the same work done plainly. Every figure is measured twice, and the
# table says how far the two repetitions lie apart. Last, the instructions a second of the server idle.
#   bench/instructions.sh [BUILD_FOLDER]   (default: build-release, made by bench/run-bench.sh)
# DOORLOCK_INSTR_SHORT and DOORLOCK_INSTR_LONG set the two run lengths (defaults 500 and 3000 requests).
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$top/build-release}"
short="${DOORLOCK_INSTR_SHORT:-500}"
long="${DOORLOCK_INSTR_LONG:-3000}"
command -v valgrind > /dev/null || "$top/scripts/deps.sh"
bin="$build/bin"
find_tool() { find "$build" -name "$1" -type f -perm -u+x | head -n1; }
loadgen="$(find_tool doorlock-loadgen)"
samework_server="$(find_tool doorlock-samework-server)"
if [ ! -x "$bin/ostrel-doorlock" ] || [ -z "$loadgen" ] || [ -z "$samework_server" ]; then
  echo "instructions.sh: $build lacks the server, doorlock-loadgen or doorlock-samework-server" >&2
  exit 1
fi

work="$(mktemp -d /tmp/doorlock-instructions-XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2> /dev/null || true; done
  wait 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=bench/test-ports.sh
source "$(dirname "${BASH_SOURCE[0]}")/test-ports.sh"
# One simulator for each program, outside valgrind.
for who in server samework; do
  "$bin/rf-encoder-sim" --port "$work/tty-$who" --card 1F > /dev/null 2>&1 &
  pids+=($!)
done
for who in server samework; do
  for _ in $(seq 1 200); do [ -e "$work/tty-$who" ] && break; sleep 0.05; done
done
"$bin/doorlock-newdb" "$work/Client.mdb.template" > /dev/null

# A fresh folder for one run: prints its path.
fresh_folder() {
  local who="$1" port="$2" dir
  dir="$(mktemp -d "$work/run-XXXXXX")"
  if [ "$who" = server ]; then
    cp "$work/Client.mdb.template" "$dir/Client.mdb"
    printf '[SysOption]\r\nDoorlockPortNo=%s\r\n[DoorlockOption]\r\nPortName=COM1\r\nHotelId=12345678\r\nUseNativeDoorlockDb=1\r\nSaveDoorlockRecord=1\r\n' \
      "$port" > "$dir/Option.ini"
  else
    cp "$bin/libscRFwt7.so" "$dir/"
  fi
  printf '[Ports]\r\nCOM1=%s\r\n[Serial]\r\nTimeoutMs=5000\r\n' "$work/tty-$who" > "$dir/scRFwt.ini"
  echo "$dir"
}

now() { echo "$EPOCHREALTIME"; }
# One process under callgrind: started, served REQUESTS of the load, held alive until HOLD seconds after its
# start when HOLD is given, stopped with SIGTERM. Prints the instructions counted and the seconds from its
# start to the stop.
counted_run() {
  local who="$1" requests="$2" hold="$3" kind="$4" clients="$5" port taken dir pid started ended out
  take_port taken && port=$taken
  dir="$(fresh_folder "$who" "$port")"
  out="$dir/callgrind.out"
  started=$(now)
  if [ "$who" = server ]; then
    QT_QPA_PLATFORM=offscreen valgrind --tool=callgrind --callgrind-out-file="$out" -q \
      "$bin/ostrel-doorlock" --folder "$dir" > "$dir/stdout" 2> "$dir/stderr" &
  else
    valgrind --tool=callgrind --callgrind-out-file="$out" -q \
      "$samework_server" "$port" "$dir" > "$dir/stdout" 2> "$dir/stderr" &
  fi
  pid=$!
  pids+=("$pid")
  # Ready once it answers one request (both runs serve it, so it cancels).
  local ready=""
  for _ in $(seq 1 600); do
    if "$loadgen" --port "$port" --kind "$kind" --requests 1 --clients 1 > /dev/null 2>&1; then
      ready=yes
      break
    fi
    kill -0 "$pid" 2> /dev/null || break
    sleep 0.1
  done
  if [ -z "$ready" ]; then
    echo "instructions.sh: $who under callgrind did not answer on port $port; its standard error:" >&2
    cat "$dir/stderr" >&2
    exit 1
  fi
  if [ "$requests" -gt 0 ] &&
    ! "$loadgen" --port "$port" --kind "$kind" --clients "$clients" --requests "$requests" > "$dir/load"; then
    echo "instructions.sh: the load of $requests against $who failed: $(cat "$dir/load")" >&2
    exit 1
  fi
  if [ -n "$hold" ]; then
    local left
    left=$(awk -v s="$started" -v h="$hold" -v n="$(now)" 'BEGIN {l = s + h - n; printf "%.3f", (l > 0 ? l : 0)}')
    sleep "$left"
  fi
  ended=$(now)
  kill -TERM "$pid"
  wait "$pid" || true
  if [ ! -s "$out" ]; then
    echo "instructions.sh: callgrind left no counts for $who; its standard error:" >&2
    cat "$dir/stderr" >&2
    exit 1
  fi
  awk -v s="$started" -v e="$ended" '/^(summary|totals):/ {n = $2} END {printf "%s %.3f\n", n, e - s}' "$out"
  rm -rf "$dir"
}

# Instructions per request of one load: the long run first, then the short one held as long.
per_request() {
  local who="$1" kind="$2" clients="$3" long_count long_seconds short_count
  read -r long_count long_seconds < <(counted_run "$who" "$long" "" "$kind" "$clients")
  read -r short_count _ < <(counted_run "$who" "$short" "$long_seconds" "$kind" "$clients")
  awk -v a="$long_count" -v b="$short_count" -v n=$((long - short)) 'BEGIN {printf "%.0f\n", (a - b) / n}'
}

# Instructions a second of a server that serves nothing: a life of 15 s beside one of 5 s.
idle_per_second() {
  local long_count short_count
  read -r long_count _ < <(counted_run server 0 15 read 1)
  read -r short_count _ < <(counted_run server 0 5 read 1)
  awk -v a="$long_count" -v b="$short_count" 'BEGIN {printf "%.0f\n", (a - b) / 10}'
}

# kind | clients | whether the same-work program does it too
loads=("read|1|yes" "read|8|yes" "erase|1|no" "erase|8|no" "issue|1|no" "issue|8|no")
declare -A figure
echo "instructions per request under callgrind: runs of $long and $short requests differenced, each measured twice"
for round in 1 2; do
  for l in "${loads[@]}"; do
    IFS='|' read -r kind clients samework <<< "$l"
    figure["$kind|$clients|server|$round"]=$(per_request server "$kind" "$clients")
    if [ "$samework" = yes ]; then
      figure["$kind|$clients|samework|$round"]=$(per_request samework "$kind" "$clients")
    fi
  done
done

idle1=$(idle_per_second)
idle2=$(idle_per_second)

# "a-b (moved%)" of two repetitions.
span() { awk -v a="$1" -v b="$2" 'BEGIN {lo = a < b ? a : b; hi = a < b ? b : a;
  printf "%d-%d (%.2f%%)", lo, hi, (lo > 0 ? (hi - lo) * 100 / lo : 0)}'; }
printf '\n%-26s %-8s %-28s %-28s %s\n' request clients "server (two runs, moved)" "same-work (two runs, moved)" \
  "server / same-work"
for l in "${loads[@]}"; do
  IFS='|' read -r kind clients samework <<< "$l"
  case "$kind" in read) name=ReadCard ;; erase) name=EraseCard ;; *) name="IssueCard (store on)" ;; esac
  s1="${figure["$kind|$clients|server|1"]}"
  s2="${figure["$kind|$clients|server|2"]}"
  if [ "$samework" = yes ]; then
    w1="${figure["$kind|$clients|samework|1"]}"
    w2="${figure["$kind|$clients|samework|2"]}"
    printf '%-26s %-8s %-28s %-28s %s\n' "$name" "$clients" "$(span "$s1" "$s2")" "$(span "$w1" "$w2")" \
      "$(awk -v a="$s1" -v b="$s2" -v c="$w1" -v d="$w2" 'BEGIN {printf "%.2f", (a + b) / (c + d)}')"
  else
    printf '%-26s %-8s %-28s %-28s %s\n' "$name" "$clients" "$(span "$s1" "$s2")" - -
  fi
done
printf "%-26s %-8s %s a second (two runs; start-up's own count varies by up to some 200,000, so by some\n" \
  "idle server, offscreen" - "$idle1, $idle2"
printf '%-35s 20,000 a second here)\n' ""
