#!/usr/bin/env bash
# The Windows installer build-win32/ostrel-doorlock-setup-VERSION.exe (packaging/windows/ostrel-doorlock.nsi),
# made with NSIS (Debian's nsis, installed when missing) from the four programs of build-win32/, which
# scripts/build-win32.sh configures; they go in without their debug information.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="$top/build-win32"

if ! command -v makensis >/dev/null 2>&1; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
  fi
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q nsis
fi
if [ ! -f "$build/CMakeCache.txt" ]; then
  "$top/scripts/build-win32.sh"
fi
programs=(ostrel-doorlock doorlock-client doorlock-newdb doorlock-records)
cmake --build "$build" -j "${DOORLOCK_WIN32_JOBS:-8}" --target "${programs[@]}"

version="$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")"
stage="$build/installer"
rm -rf "$stage"
mkdir -p "$stage"
for program in "${programs[@]}"; do
  i686-w64-mingw32-strip -o "$stage/$program.exe" "$build/bin/$program.exe"
done
setup="$build/ostrel-doorlock-setup-$version.exe"
started=$(date +%s%N)
makensis -V2 -WX -DVERSION="$version" -DPROGRAMS="$stage" -DOUTFILE="$setup" "$top/packaging/windows/ostrel-doorlock.nsi"
echo "installer-win32.sh: made $setup ($(stat -c %s "$setup") bytes; makensis $((($(date +%s%N) - started) / 1000000)) ms)"
