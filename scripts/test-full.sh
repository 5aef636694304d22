#!/usr/bin/env bash
# The full proof, as CI runs it: the normal suite (scripts/test.sh), then the whole suite again under
# AddressSanitizer and UBSan, the unit, gui and e2e tests under ThreadSanitizer, each fuzz target for a
# bounded time, and the Windows build with its installer and its tests under Wine (scripts/test-win32.sh).
# Each stage must pass; the first failure ends the run.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
"$top/scripts/test.sh"
"$top/scripts/sanitize.sh" asan
# The listener's, the encoder lock's and the forms' threads, with every child program's reports checked.
"$top/scripts/sanitize.sh" tsan
"$top/scripts/fuzz.sh"
"$top/scripts/test-win32.sh"
