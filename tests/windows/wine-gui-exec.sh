#!/usr/bin/env bash
# Runs one window test of the cross-built tree under Wine on a display of its own: the program through
# wine-exec.sh, in a prefix of the test's own, on an Xvfb server started for it, in the Chinese locale (Wine's
# ANSI code page is 936 only then). Xvfb and the fonts are installed when missing; Wine's own fonts go into the
# prefix, and Wine draws the title bars itself, since no window manager runs.
#   wine-gui-exec.sh PREFIX PROGRAM.exe [ARGUMENTS...]   (a Qt Test program and its arguments)
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
prefix="$1"
shift
mkdir -p "$(dirname "$prefix")"

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
packages=(xvfb fonts-wine fonts-wqy-microhei)
missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
  fi
  # Window tests started at once install once: the second finds the packages there.
  exec 9>"$(dirname "$prefix")/wine-gui-packages.lock"
  flock 9
  still=()
  for p in "${missing[@]}"; do
    installed "$p" || still+=("$p")
  done
  if [ ${#still[@]} -gt 0 ]; then
    echo "wine-gui-exec.sh: installing ${still[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    if ! $sudo apt-get install -y -q --no-install-recommends -o DPkg::Lock::Timeout=300 "${still[@]}" >&2; then
      $sudo apt-get update -q >&2
      $sudo apt-get install -y -q --no-install-recommends -o DPkg::Lock::Timeout=300 "${still[@]}" >&2
    fi
  fi
  exec 9>&-
fi
if ! locale -a 2>/dev/null | grep -qix 'zh_CN.utf8'; then
  echo "wine-gui-exec.sh: the zh_CN.UTF-8 locale is missing (scripts/deps-wine.sh makes it)" >&2
  exit 1
fi

# Xvfb picks a free display and writes its number once it accepts clients. Its output goes to a file of the
# prefix's, never to ctest's pipes, which it would hold open as long as it runs.
display_file="$prefix.display"
rm -f "$display_file"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset </dev/null >"$prefix.xvfb.log" 2>&1 3>"$display_file" &
xvfb=$!
stop() {
  WINEPREFIX="$prefix" wineserver -k >/dev/null 2>&1 || true
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
}
trap stop EXIT
waited=0
until grep -q '^[0-9][0-9]*$' "$display_file" 2>/dev/null; do
  if ! kill -0 "$xvfb" 2>/dev/null || [ "$waited" -ge 600 ]; then
    echo "wine-gui-exec.sh: Xvfb gave no display within 30 s (see $prefix.xvfb.log)" >&2
    exit 1
  fi
  sleep 0.05
  waited=$((waited + 1))
done
export DISPLAY=":$(head -n 1 "$display_file")"
export LANG=zh_CN.UTF-8 LC_ALL=zh_CN.UTF-8

# The prefix (made by the first Wine start), its title bars drawn by Wine, and Wine's own fonts, which the
# system's fonts do not replace (marlett draws the title bars' buttons).
"$here/wine-exec.sh" "$prefix" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null
fonts="$prefix/drive_c/windows/Fonts"
mkdir -p "$fonts"
for font in /usr/share/wine/fonts/marlett.ttf /usr/share/wine/fonts/tahoma*.ttf; do
  [ -e "$fonts/$(basename "$font")" ] || cp "$font" "$fonts/"
done

# Qt Test gives its results to OutputDebugString when the program has no console (under ctest: pipes), and no
# pipe receives those: they go to a file of the prefix's, shown once the program has ended.
results="$prefix.results.txt"
rm -f "$results"
program="$1"
shift
status=0
"$here/wine-exec.sh" "$prefix" "$program" -o "Z:$results,txt" "$@" || status=$?
if [ -f "$results" ]; then
  tr -d '\r' <"$results"
else
  echo "wine-gui-exec.sh: $(basename "$program") wrote no results (exit code $status)" >&2
fi
exit "$status"
