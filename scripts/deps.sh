#!/usr/bin/env bash
# Installs the Debian packages that are missing, only those:
#   deps.sh          everything: building and running what ships, the tests, the benchmarks, the sanitizer
#                    and fuzz runs, the Debian package and its checks (lintian, systemd-analyze, and a
#                    container with its own systemd: systemd-nspawn, mmdebstrap)
#   deps.sh shipped  only what building, running and packing the server, its libraries and the tools need
set -euo pipefail

shipped=(
  build-essential cmake pkg-config dpkg-dev
  qt6-base-dev libasio-dev libpugixml-dev libsqlite3-dev libssl-dev libpq-dev libsystemd-dev
  fonts-wqy-microhei procps sqlite3
  g++-mingw-w64-i686-posix
)
everything=(
  "${shipped[@]}"
  clang-format
  postgresql
  googletest libgtest-dev libgmock-dev libbenchmark-dev strace valgrind
  xvfb xauth qt6-translations-l10n
  clang libclang-rt-14-dev llvm
  desktop-file-utils lintian systemd
  systemd-container mmdebstrap
)

case "${1:-all}" in
  shipped) packages=("${shipped[@]}") ;;
  all) packages=("${everything[@]}") ;;
  *)
    echo "deps.sh: unknown set '$1' (shipped, or nothing for everything)" >&2
    exit 64
    ;;
esac

# The Wine bridge's tests need a second architecture and, on some kernels, an emulator: a script of its own.
if [ "${1:-all}" = all ]; then
  "$(dirname "$0")/deps-wine.sh"
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
# A fresh machine may have no package lists yet; fetch them once and retry.
if ! $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"; then
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
