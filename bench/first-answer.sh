#!/usr/bin/env bash
# Clone to first answer: clones REPOSITORY at REF into a fresh folder, runs scripts/run.sh there (no ccache,
# nothing built before), and prints the seconds until `doorlock-client read` first answers 200. The machine's
# load average is printed at the start and the end, as it decides most of the figure.
#   bench/first-answer.sh [REPOSITORY [REF [PORT]]]   (default: this tree, HEAD, 18886)
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
repository="${1:-$top}"
ref="${2:-HEAD}"
port="${3:-18886}"
work="$(mktemp -d /tmp/doorlock-first-answer-XXXXXX)"
runner=""
cleanup() {
  if [ -n "$runner" ]; then
    kill -TERM -- "-$runner" 2>/dev/null || true
    wait "$runner" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/run"
printf '[SysOption]\r\nDoorlockPortNo=%s\r\n' "$port" > "$work/run/Option.ini"
unset DOORLOCK_CMAKE_ARGS DOORLOCK_BIN_DIR
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
start=$(date +%s.%N)
git clone -q "$repository" "$work/tree"
git -C "$work/tree" checkout -q "$ref"
DOORLOCK_RUN_DIR="$work/run" setsid "$work/tree/scripts/run.sh" > "$work/run.out" 2>&1 &
runner=$!
client="$work/tree/build/bin/doorlock-client"
until [ -x "$client" ] && "$client" --port "$port" --timeout 5 read > /dev/null 2>&1; do
  if ! kill -0 "$runner" 2>/dev/null; then
    cat "$work/run.out" >&2
    echo "run.sh ended before the server answered" >&2
    exit 1
  fi
  sleep 1
done
end=$(date +%s.%N)
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
awk -v s="$start" -v e="$end" -v c="$(git -C "$work/tree" rev-parse --short HEAD)" \
  'BEGIN { printf "clone to first answer: %.0f s (commit %s)\n", e - s, c }'
