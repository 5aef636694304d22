#!/usr/bin/env bash
# Builds the tree with a sanitizer into its own folder and runs the tests under it:
#   asan  AddressSanitizer and UBSan, leak checking on, the whole suite; every program of the run writes its
#         reports into build-asan/asan-reports/, and any report there fails the run
#   tsan  ThreadSanitizer, the unit, gui and end-to-end tests, Qt's own internals suppressed; every program
#         of the run writes its reports into build-tsan/tsan-reports/, and any report there fails the run
# Extra arguments go to CTest.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
kind="${1:?usage: sanitize.sh asan|tsan [ctest options]}"
shift
"$top/scripts/deps.sh"
case "$kind" in
  asan)
    folder="$top/build-asan"
    cmake -S "$top" -B "$folder" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDOORLOCK_WERROR=ON -DWITH_ASAN=ON \
          -DDOORLOCK_BUILD_BENCH=OFF > /dev/null
    # The servers and simulators that tests start report here too, where no test has to look for them.
    reports="$folder/asan-reports"
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1:log_path=$reports/report:log_exe_name=1"
    export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/report:log_exe_name=1"
    export LSAN_OPTIONS="suppressions=$top/tests/sanitizers/lsan.supp:print_suppressions=0"
    labels=(-LE windows)
    ;;
  tsan)
    folder="$top/build-tsan"
    cmake -S "$top" -B "$folder" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDOORLOCK_WERROR=ON -DWITH_TSAN=ON \
          -DDOORLOCK_BUILD_BENCH=OFF > /dev/null
    # The servers and simulators that tests start report here too, where no test has to look for them.
    reports="$folder/tsan-reports"
    # glib's slice allocator hands memory between Qt's threads under futex locks the sanitizer cannot see.
    export G_SLICE=always-malloc
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$reports/report:log_exe_name=1:suppressions=$top/tests/sanitizers/tsan.supp"
    labels=(-L "unit|gui|e2e")
    ;;
  *)
    echo "sanitize.sh: unknown kind '$kind' (asan or tsan)" >&2
    exit 64
    ;;
esac
cmake --build "$folder" -j "$(nproc)"
rm -rf "$reports"
mkdir -p "$reports"
cd "$folder"
# Sanitized programs run several times slower: a longer limit per test.
status=0
ctest --output-on-failure --timeout 900 -j "$(nproc)" "${labels[@]}" "$@" || status=$?
if [ -n "$(ls -A "$reports")" ]; then
  for report in "$reports"/*; do
    echo "== $report" >&2
    cat "$report" >&2
  done
  echo "sanitize.sh: sanitizer reports in $reports" >&2
  status=1
fi
exit "$status"
