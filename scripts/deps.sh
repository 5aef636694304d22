#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the run need, only those that are missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config clang-format
  qt6-base-dev libasio-dev libpugixml-dev libsqlite3-dev libssl-dev libpq-dev postgresql
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth fonts-wqy-microhei qt6-translations-l10n procps sqlite3
  clang libclang-rt-14-dev llvm
  dpkg-dev desktop-file-utils
)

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
