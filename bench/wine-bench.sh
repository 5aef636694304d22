#!/usr/bin/env bash
# ReadCard through the Wine bridge beside the same stand-in library loaded directly, in one run: three servers
# in temporary folders, each with an encoder simulator of its own: one loading libscRFwt7.so, one reaching
# scRFwt7.dll through doorlock-rfbridge.exe under Wine, and one more bridged server whose bridge traces each
# call ([Bridge] Trace=1 in scRFwt.ini). At 1 and 8 clients the first two run alternately, three times each:
# requests/s, latency percentiles and CPU time per request (user+system of the server and, for the bridged
# one, of every process on its Wine prefix: the bridge, Wine's server and helpers, with the emulator where
# one runs them), the median of three. The traced server then gives the bridge's own time per call, as the
# bridge measures it: the time inside the DLL and the bridge's own share (reading the call, writing its
# answer), which is what remains of its cost where 32-bit code runs without an emulator.
#   bench/wine-bench.sh [BUILD_FOLDER] [SECONDS]   (default: build-release, as run-bench.sh; 5 s per run)
# Runs only where Wine can run; says so and exits 0 elsewhere.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$top/build-release}"
seconds="${2:-5}"
if ! command -v wine > /dev/null 2>&1 || ! wine --version > /dev/null 2>&1 ||
  ! /usr/lib/wine/wine --version > /dev/null 2>&1; then
  echo "wine-bench.sh: SKIPPED: Wine's 32-bit loader does not start here (scripts/deps-wine.sh)"
  exit 0
fi
if [ ! -x "$build/bin/ostrel-doorlock" ] || [ ! -f "$build/bin/doorlock-rfbridge.exe" ]; then
  "$top/scripts/deps.sh"
  # shellcheck disable=SC2086
  cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DDOORLOCK_WERROR=ON -DDOORLOCK_BUILD_TESTS=OFF \
    ${DOORLOCK_CMAKE_ARGS:-} > /dev/null
  cmake --build "$build" -j "$(nproc)"
fi
bin="$build/bin"
dlls="$build/test-bin/win32"
loadgen="$(find "$build" -name doorlock-loadgen -type f -perm -u+x | head -n1)"
if [ -z "$loadgen" ]; then
  cmake --build "$build" -j "$(nproc)" --target doorlock-loadgen
  loadgen="$(find "$build" -name doorlock-loadgen -type f -perm -u+x | head -n1)"
fi

work="$(mktemp -d /tmp/doorlock-wine-bench-XXXXXX)"
pids=()
cleanup() {
  # The servers end their bridges and Wine's processes themselves on SIGTERM.
  for p in "${pids[@]}"; do kill -TERM "$p" 2> /dev/null || true; done
  wait 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=bench/test-ports.sh
source "$top/bench/test-ports.sh"
declare -A port_of pid_of
# A server's folder: its copy of the server, the libraries it loads (bridge: the DLLs and the bridge), its
# settings, its record store and its simulator.
make_folder() {
  local who="$1" kind="$2" extra="${3:-}" folder="$work/$1"
  mkdir "$folder"
  cp "$bin/ostrel-doorlock" "$folder/"
  if [ "$kind" = direct ]; then
    cp "$bin/libscRFwt7.so" "$bin/libscRFwt8.so" "$folder/"
  else
    cp "$bin/doorlock-rfbridge.exe" "$dlls/scRFwt7.dll" "$dlls/scRFwt8.dll" "$folder/"
  fi
  "$bin/doorlock-newdb" "$folder/Client.mdb" > /dev/null
  take_port "port_of[$who]"
  printf '[SysOption]\r\nDoorlockPortNo=%s\r\n[DoorlockOption]\r\nPortName=COM1\r\nHotelId=12345678\r\n' \
    "${port_of[$who]}" > "$folder/Option.ini"
  printf '[Ports]\r\nCOM1=%s\r\n[Serial]\r\nTimeoutMs=5000\r\n%s' "$folder/ttyRF" "$extra" > "$folder/scRFwt.ini"
  "$bin/rf-encoder-sim" --port "$folder/ttyRF" --card 1F > /dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 1 200); do [ -e "$folder/ttyRF" ] && break; sleep 0.05; done
}
start_server() {
  local who="$1" folder="$work/$1"
  QT_QPA_PLATFORM=offscreen "$folder/ostrel-doorlock" > /dev/null 2>> "$folder/stderr" &
  pid_of[$who]=$!
  pids+=("${pid_of[$who]}")
}
# Until the server answers a ReadCard (Wine's first start on a new prefix takes minutes under an emulator).
wait_served() {
  local who="$1" began=$SECONDS
  until "$loadgen" --port "${port_of[$who]}" --kind read --requests 1 --clients 1 > /dev/null 2>&1; do
    if [ $((SECONDS - began)) -gt 900 ]; then
      echo "wine-bench.sh: the $who server did not answer within 900 s" >&2
      exit 1
    fi
    sleep 0.2
  done
}
stop_server() {
  kill -TERM "${pid_of[$1]}"
  wait "${pid_of[$1]}" || true
}

emulator="none: 32-bit code runs natively"
if [ -e /proc/sys/fs/binfmt_misc/qemu-i386 ]; then
  emulator="$(qemu-i386 --version 2> /dev/null | head -n1) through binfmt_misc"
fi
echo "machine: $(nproc) cores, $(uname -sr); $(wine --version); emulator for 32-bit code: $emulator"
echo "build: $build; folders under $work; $seconds s per run"

make_folder direct direct
make_folder bridge bridge
make_folder traced bridge $'[Bridge]\r\nTrace=1\r\n'
# One Wine prefix for the three: the build's test prefix when there is one, else made by the bridged server's
# first start; the others get linked copies (Wine replaces the files it changes).
if [ -f "$build/wine-prefix-template/system.reg" ]; then
  cp -al "$build/wine-prefix-template" "$work/bridge/wine"
else
  began=$SECONDS
  start_server bridge
  wait_served bridge
  stop_server bridge
  echo "first start of the bridged server, making its Wine prefix: $((SECONDS - began)) s"
fi
cp -al "$work/bridge/wine" "$work/traced/wine"
for who in direct bridge traced; do
  start_server "$who"
  began=$SECONDS
  wait_served "$who"
  [ "$who" = direct ] || echo "bridged server ($who) up and serving: $((SECONDS - began)) s"
done

# User and system CPU time so far, in clock ticks, of the server and of every process on its Wine prefix.
cpu_ticks() {
  local who="$1" total p
  total=$(awk '{print $14 + $15}' "/proc/${pid_of[$who]}/stat")
  for p in /proc/[0-9]*; do
    if grep -qzx "WINEPREFIX=$work/$who/wine" "$p/environ" 2> /dev/null; then
      total=$((total + $(awk '{print $14 + $15}' "$p/stat" 2> /dev/null || echo 0)))
    fi
  done
  echo "$total"
}
field() { sed -n "s/\(^\|.* \)$1=\([0-9.]*\).*/\2/p"; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
measured_load() {
  local who="$1" clients="$2" before after line
  before=$(cpu_ticks "$who")
  line="$("$loadgen" --port "${port_of[$who]}" --kind read --clients "$clients" --seconds "$seconds" || true)"
  after=$(cpu_ticks "$who")
  echo "$line cpu_us=$(echo "$line" | awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" \
    '{n = 0; for (i = 1; i <= NF; ++i) if ($i ~ /^requests=/) n = substr($i, 10) + 0;
      printf "%.1f", (n > 0 ? t * 1e6 / hz / n : 0)}')"
}

declare -A results
for round in 1 2 3; do
  for clients in 1 8; do
    for who in direct bridge; do
      results["$clients|$who|$round"]="$(measured_load "$who" "$clients")"
    done
  done
done
median_of() { for r in 1 2 3; do echo "${results["$1|$2|$r"]}" | field "$3"; done | median; }
printf '\nReadCard, the stand-in library loaded directly and through the bridge (median of three alternating runs)\n'
printf '%-8s %-8s %10s %8s %8s %8s %8s %8s\n' clients library "req/s" p50_us p99_us max_us cpu_us errors
for clients in 1 8; do
  for who in direct bridge; do
    printf '%-8s %-8s %10s %8s %8s %8s %8s %8s\n' "$clients" "$who" "$(median_of "$clients" "$who" rps)" \
      "$(median_of "$clients" "$who" p50_us)" "$(median_of "$clients" "$who" p99_us)" \
      "$(median_of "$clients" "$who" max_us)" "$(median_of "$clients" "$who" cpu_us)" \
      "$(median_of "$clients" "$who" errors)"
  done
  awk -v a="$(median_of "$clients" bridge rps)" -v b="$(median_of "$clients" direct rps)" \
    -v c="$(median_of "$clients" bridge p99_us)" -v d="$(median_of "$clients" direct p99_us)" \
    -v e="$(median_of "$clients" bridge cpu_us)" -v f="$(median_of "$clients" direct cpu_us)" \
    'function r(x, y) {return y > 0 ? sprintf("%.2f", x / y) : "-"}
     BEGIN {printf "%-8s bridge / direct: req/s %s, p99 %s, CPU %s\n", "", r(a, b), r(c, d), r(e, f)}'
done

# The traced bridge: its lines on the server's standard error, one per call.
printf '\nInside the bridge, from its trace (ReadCardID calls of one %s s run each; microseconds)\n' "$seconds"
printf '%-8s %8s %10s %8s %8s %10s %8s %8s %10s\n' clients calls "req/s" dll_p50 dll_p99 bridge_p50 \
  bridge_p99 bridge_max "e2e_p50"
for clients in 1 8; do
  : > "$work/traced/stderr"
  line="$("$loadgen" --port "${port_of[traced]}" --kind read --clients "$clients" --seconds "$seconds" || true)"
  grep -a '^doorlock-rfbridge: ReadCardID()' "$work/traced/stderr" |
    tr -d "\r" | sed -n 's/.*in the DLL \([0-9-]*\) us, in the bridge \([0-9-]*\) us$/\1 \2/p' > "$work/trace.txt"
  pct() { awk -v c="$1" '{print $c}' "$work/trace.txt" | sort -n |
    awk -v q="$2" '{a[NR]=$1} END {if (NR) {i = int(NR * q + 0.999999); if (i < 1) i = 1; print a[i]} else print "-"}'; }
  printf '%-8s %8s %10s %8s %8s %10s %8s %8s %10s\n' "$clients" "$(wc -l < "$work/trace.txt")" \
    "$(echo "$line" | field rps)" "$(pct 1 0.5)" "$(pct 1 0.99)" "$(pct 2 0.5)" "$(pct 2 0.99)" "$(pct 2 1)" \
    "$(echo "$line" | field p50_us)"
done
echo
echo "one traced call: $(grep -a -m1 '^doorlock-rfbridge: ReadCardID()' "$work/traced/stderr")"
