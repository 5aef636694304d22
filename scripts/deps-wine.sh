#!/usr/bin/env bash
# What the tests through the Wine bridge need, installed only where missing (scripts/deps.sh runs this):
# the i386 architecture, the MinGW-w64 i686 cross-compiler (posix threads), Wine with its 32-bit part, the
# zh_CN.UTF-8 locale (Wine's ANSI code page 936), and - only where this kernel cannot run 32-bit x86
# programs itself - qemu-user from bookworm-backports (the release's own qemu is far too slow for Wine),
# registered with binfmt_misc. The registration does not outlive a reboot, so every run checks it again.
set -euo pipefail

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

# A 93-byte static i386 program (ELF header, one loaded segment, exit(0)): it runs wherever 32-bit x86
# code can run, natively or through a registered emulator.
probe="$(mktemp)"
trap 'rm -f "$probe"' EXIT
printf '\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00\x01\x00\x00\x00\x54\x80\x04\x08\x34\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x34\x00\x20\x00\x01\x00\x00\x00\x00\x00\x00\x00' >"$probe"
printf '\x01\x00\x00\x00\x00\x00\x00\x00\x00\x80\x04\x08\x00\x80\x04\x08\x5d\x00\x00\x00\x5d\x00\x00\x00\x05\x00\x00\x00\x00\x10\x00\x00' >>"$probe"
printf '\xb8\x01\x00\x00\x00\x31\xdb\xcd\x80' >>"$probe"
chmod 0755 "$probe"
binfmt=/proc/sys/fs/binfmt_misc
needs_emulator=false
if ! "$probe" 2>/dev/null; then
  needs_emulator=true
fi

packages=(g++-mingw-w64-i686-posix wine wine32:i386)
missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
backports=()
if $needs_emulator; then
  qemu_version="$(dpkg-query -W -f='${Version}' qemu-user 2>/dev/null || true)"
  if ! installed qemu-user || dpkg --compare-versions "$qemu_version" lt 1:8; then
    backports=(qemu-user)
  fi
fi

if [ ${#missing[@]} -gt 0 ] || [ ${#backports[@]} -gt 0 ]; then
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $sudo dpkg --add-architecture i386
  fi
  if [ ${#backports[@]} -gt 0 ] && ! grep -rqs 'bookworm-backports' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    # The mirror the machine already uses for bookworm, in either source format.
    mirror="$(sed -n 's/^URIs:[[:space:]]*\([^[:space:]]*\).*/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null |
      grep -v security | head -n 1 || true)"
    if [ -z "$mirror" ]; then
      mirror="$(sed -n 's/^deb[[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\?\([^[:space:]]*\)[[:space:]]\+bookworm[[:space:]].*/\2/p' \
        /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null | head -n 1 || true)"
    fi
    if [ -z "$mirror" ]; then
      echo "deps-wine.sh: no bookworm mirror found in the apt sources to take bookworm-backports from" >&2
      exit 1
    fi
    printf 'Types: deb\nURIs: %s\nSuites: bookworm-backports\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
      "$mirror" | $sudo tee /etc/apt/sources.list.d/bookworm-backports.sources >/dev/null
  fi
  $sudo apt-get update -q
  echo "Installing: ${missing[*]} ${backports[*]}"
  # One run: wine32:i386 moves shared amd64 libraries (libc6 among them) to the version of their i386 twins.
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}" \
    ${backports:+"${backports[@]/%//bookworm-backports}"}
fi

if ! locale -a 2>/dev/null | grep -qix 'zh_CN.utf8'; then
  $sudo localedef -i zh_CN -f UTF-8 zh_CN.UTF-8
fi

if $needs_emulator; then
  if [ ! -e "$binfmt/register" ]; then
    $sudo mount -t binfmt_misc binfmt_misc "$binfmt"
  fi
  if [ -e "$binfmt/qemu-i386" ]; then
    echo 1 | $sudo tee "$binfmt/qemu-i386" >/dev/null
  else
    # The usual i386 ELF magic and mask; F opens the emulator now, so sandboxed services can use it too.
    printf '%s' ':qemu-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-i386:F' |
      $sudo tee "$binfmt/register" >/dev/null
  fi
  if ! "$probe"; then
    echo "deps-wine.sh: 32-bit x86 programs still do not start through /usr/bin/qemu-i386" >&2
    exit 1
  fi
fi
