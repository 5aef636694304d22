#!/usr/bin/env bash
# Option.ini moved between the builds: the Linux build saves the administrator password and the Windows build
# checks the file, then the Windows build saves it and the Linux build checks.
#   password-file-across.sh LINUX_PROGRAM EMULATOR... WINDOWS_PROGRAM.exe
set -euo pipefail
linux="$1"
shift
if [ ! -x "$linux" ]; then
  echo "password-file-across.sh: no Linux program $linux (built by the target doorlock_linux_side)" >&2
  exit 1
fi
folder="$(mktemp -d "${TMPDIR:-/tmp}/doorlock-across-XXXXXX")"
trap 'rm -rf "$folder"' EXIT
mkdir "$folder/linux" "$folder/windows"
# Wine reaches the build machine's folders through drive Z:.
step() {
  echo "password-file-across.sh: $*"
  "$@"
}
step "$linux" write "$folder/linux"
step "$@" check "Z:$folder/linux"
step "$@" write "Z:$folder/windows"
step "$linux" check "$folder/windows"
echo "password-file-across.sh: each build took the other's Option.ini"
