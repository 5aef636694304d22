#!/usr/bin/env bash
# The installer under Wine, silently, in a prefix of its own:
#   installer-test.sh SETUP.exe SETTINGS_CHECK.exe STAND_IN_DLLS_FOLDER SIMULATOR WORK_FOLDER
# A first installation without the service: the programs, the uninstaller, the Start-menu entry, the
# Uninstall key, a default Option.ini as the server's own settings code writes it (SETTINGS_CHECK.exe checks
# it inside the prefix) and an empty Client.mdb; its uninstallation keeps the data. A second one with the
# service over the data kept: Option.ini and Client.mdb left as they were, the service registered on the data
# folder and started, answering ReadCard, stopped in order; with the stand-in DLLs copied into the program
# folder, where the hotel puts the vendor's, started again, it reads the card on the encoder simulator (on
# COM1). Uninstalled, the service is gone and the data and the DLLs stay.
set -euo pipefail

setup="$1"
check="$2"
stand_ins="$3"
simulator="$4"
work="$5"
top="$(cd "$(dirname "$0")/../.." && pwd)"
# shellcheck source=../../bench/test-ports.sh
. "$top/bench/test-ports.sh"

fail() {
  echo "installer-test.sh: $*" >&2
  exit 1
}
[ -f "$setup" ] || fail "$setup is missing: scripts/installer-win32.sh makes it"
[ -x "$simulator" ] || fail "no encoder simulator at $simulator: build the Linux tree first (scripts/build.sh)"
for program in ostrel-doorlock doorlock-client doorlock-newdb doorlock-records; do
  [ ! "$(dirname "$setup")/bin/$program.exe" -nt "$setup" ] ||
    fail "$setup is older than bin/$program.exe: scripts/installer-win32.sh makes it again"
done

rm -rf "$work"
mkdir -p "$work"
export WINEPREFIX="$work/prefix" WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
# Wine's ANSI code page is 936 only in a Chinese locale, as on the front desk's PC.
export LANG=zh_CN.UTF-8 LC_ALL=zh_CN.UTF-8
programs_unix="$WINEPREFIX/drive_c/门锁接口"
programs_win='C:\门锁接口'
data_unix="$WINEPREFIX/drive_c/ProgramData/OstrelDoorlock"
data_win='C:\ProgramData\OstrelDoorlock'
menu_entry="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Ostrel门锁接口/Ostrel门锁接口.lnk"
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\ostrel-doorlock'
service_key='HKLM\System\CurrentControlSet\Services\OstrelDoorlock'

# The services live only as long as a Wine server does: one persistent server for the whole test, and the
# prefix's helpers started on /dev/null, so that none holds ctest's pipe. Both end with the test.
mkdir "$WINEPREFIX"
sim=""
trap 'wineserver -k </dev/null >/dev/null 2>&1 || true; [ -z "$sim" ] || kill "$sim" 2>/dev/null || true' EXIT
wineserver -p </dev/null >/dev/null 2>&1 || fail "no Wine server could be started for $WINEPREFIX"
wineboot --init </dev/null >"$work/boot.log" 2>&1 || fail "wineboot could not make the prefix (see $work/boot.log)"
# COM1 leads to the simulator's pty; every other port is switched off, lest Wine take /dev/ttyS(n-1). Wine
# reads the ports when its server starts.
for n in 1 2 3 4 5 6 7 8 9; do
  device=""
  [ "$n" != 1 ] || device="$work/COM1"
  wine reg add 'HKLM\Software\Wine\Ports' /v "COM$n" /d "$device" /f </dev/null >>"$work/boot.log" 2>&1
done
wineserver -k </dev/null >/dev/null 2>&1 || true
wineserver -w </dev/null >/dev/null 2>&1 || true
wineserver -p </dev/null >/dev/null 2>&1 || fail "no Wine server could be started again for $WINEPREFIX"
wineboot </dev/null >>"$work/boot.log" 2>&1 || fail "the prefix did not start again (see $work/boot.log)"

# Runs a Windows program in the prefix; its output, in code page 936 with CR LF, as UTF-8 lines in $said.
said=""
run() {
  local status=0
  wine "$@" </dev/null >"$work/out" 2>"$work/err" || status=$?
  said="$(iconv -c -f GBK -t UTF-8 "$work/out" | tr -d "\r")"
  return $status
}
contains() { # FILE TEXT: the file holds TEXT in UTF-16, as a shortcut keeps its paths
  python3 -c 'import sys; sys.exit(0 if sys.argv[2].encode("utf-16-le") in open(sys.argv[1], "rb").read() else 1)' "$1" "$2"
}
# The uninstaller returns at once and a copy of it goes on; it removes itself last.
uninstall() {
  run "$programs_win\\uninstall.exe" /S || fail "uninstall.exe /S failed: $(cat "$work/err")"
  local waited=0
  while [ -e "$programs_unix/uninstall.exe" ]; do
    [ $waited -lt 600 ] || fail "the uninstaller did not finish within 60 s"
    sleep 0.1
    waited=$((waited + 1))
  done
}

# --- installed without the service
run "$setup" /S "/D=$programs_win" || fail "the silent installation failed: $(cat "$work/err")"
for program in ostrel-doorlock doorlock-client doorlock-newdb doorlock-records uninstall; do
  [ -f "$programs_unix/$program.exe" ] || fail "$program.exe is not in $programs_win"
done
[ -f "$menu_entry" ] || fail "no Start-menu entry at $menu_entry"
contains "$menu_entry" "$programs_win\\ostrel-doorlock.exe" || fail "the Start-menu entry does not start $programs_win\\ostrel-doorlock.exe"
contains "$menu_entry" "--folder \"$data_win\"" || fail "the Start-menu entry does not name the data folder $data_win"
run reg query "$uninstall_key" || fail "no Uninstall key $uninstall_key"
for value in "DisplayName    REG_SZ    Ostrel门锁接口" "DisplayVersion    REG_SZ    " \
  "UninstallString    REG_SZ    \"$programs_win\\uninstall.exe\"" "InstallLocation    REG_SZ    $programs_win"; do
  grep -qF -- "$value" <<<"$said" || fail "the Uninstall key lacks '$value': $said"
done
run reg query "$service_key" && fail "the service is registered though it was not chosen"
DOORLOCK_INSTALLED_SETTINGS="$data_win\\Option.ini" wine "$check" </dev/null >"$work/check.log" 2>&1 ||
  fail "the installed Option.ini is not what the server writes: $(tr -d '\r' <"$work/check.log")"
[ "$(head -c 16 "$data_unix/Client.mdb" | tr '\0' '@')" = "SQLite format 3@" ] || fail "Client.mdb is no empty record store"

uninstall
for program in ostrel-doorlock doorlock-client doorlock-newdb doorlock-records; do
  [ ! -e "$programs_unix/$program.exe" ] || fail "$program.exe is left after uninstalling"
done
[ ! -e "$programs_unix" ] || fail "$programs_win is left after uninstalling: $(ls "$programs_unix")"
[ ! -e "$menu_entry" ] || fail "the Start-menu entry is left after uninstalling"
run reg query "$uninstall_key" && fail "the Uninstall key is left after uninstalling"
[ -f "$data_unix/Option.ini" ] && [ -f "$data_unix/Client.mdb" ] || fail "uninstalling removed the data in $data_win"

# --- installed again, with the service, over the data kept
take_port service_port
sed -i "s/^DoorlockPortNo=8886\r\$/DoorlockPortNo=$service_port\r/" "$data_unix/Option.ini"
grep -q "^DoorlockPortNo=$service_port"$'\r'"\$" "$data_unix/Option.ini" || fail "the test could not set its port in Option.ini"
kept="$(sha256sum "$data_unix/Option.ini" "$data_unix/Client.mdb")"
run "$setup" /S /SERVICE "/D=$programs_win" || fail "the silent installation with the service failed: $(cat "$work/err")"
[ "$(sha256sum "$data_unix/Option.ini" "$data_unix/Client.mdb")" = "$kept" ] || fail "installing replaced the hotel's Option.ini or Client.mdb"
run reg query "$service_key" || fail "the service was chosen but is not registered"
grep -qF "\"$programs_win\\ostrel-doorlock.exe\"" <<<"$said" || fail "the service does not run $programs_win\\ostrel-doorlock.exe: $said"
grep -qF -- "--folder \"$data_win\"" <<<"$said" || fail "the service does not run on the data folder $data_win: $said"
run sc query OstrelDoorlock || true
grep -q 'STATE *: *4 *RUNNING' <<<"$said" || fail "the installer did not start the service: $said"
# ReadCard answered by the service (which reports running only once it listens): without the vendor's DLLs
# it fails, and the log names where the server looked for them, the program folder.
read_card() { # the client's answer in $answer, as the client prints it: UTF-8, as it came
  local status=0
  run "$programs_win\\doorlock-client.exe" --port "$service_port" --timeout 30 read || status=$?
  answer="$(tr -d '\r' <"$work/out") (exit $status) $(cat "$work/err")"
}
log_text() { iconv -f GBK -t UTF-8 "$(ls -t "$data_unix"/*.LOG | head -n 1)" | tr -d '\r'; }
stop_service() {
  run net stop OstrelDoorlock || fail "the service did not stop: $said"
  # Wine's net stop may return while the service still stops: the manager's word is STOPPED.
  local waited=0
  until run sc query OstrelDoorlock && grep -q 'STATE *: *1 *STOPPED' <<<"$said"; do
    [ $waited -lt 300 ] || fail "the service manager did not see the service stopped within 30 s: $said"
    sleep 0.1
    waited=$((waited + 1))
  done
  local last
  last="$(log_text | tail -n 1)"
  grep -q '程序正常结束(退出码0)$' <<<"$last" || fail "the service did not stop in order; the log's last line: $last"
}
read_card
grep -q '^<DoorResponse>.*<ResultCode>500</ResultCode>' <<<"$answer" || fail "the service without the DLLs did not answer ReadCard with 500: $answer"
log_text | grep -qF "$(tr '\\' / <<<"$programs_win")/scRFwt7.dll" ||
  fail "the log does not say that scRFwt7.dll was looked for in $programs_win: $(log_text | tail -n 5)"
stop_service

# The hotel copies the vendor's DLLs into the program folder; the service, started again, drives the
# encoder through them (the stand-ins, with the simulator on COM1 and a card 1F on it).
"$simulator" --port "$work/COM1" --control "$work/sim.sock" --card 1F </dev/null >"$work/sim.log" 2>&1 &
sim=$!
waited=0
until [ -L "$work/COM1" ] && [ -S "$work/sim.sock" ]; do
  kill -0 "$sim" 2>/dev/null && [ $waited -lt 2000 ] || fail "the encoder simulator did not start: $(cat "$work/sim.log")"
  sleep 0.01
  waited=$((waited + 1))
done
cp "$stand_ins/scRFwt7.dll" "$stand_ins/scRFwt8.dll" "$programs_unix/"
run net start OstrelDoorlock || fail "the service did not start again: $said"
read_card
grep -q '^<DoorResponse>.*<ResultCode>200</ResultCode>.*<CardNo>31</CardNo>' <<<"$answer" ||
  fail "the service did not read the card 1F through the DLLs in $programs_win: $answer"
stop_service
log="$(ls -t "$data_unix"/*.LOG | head -n 1)"

uninstall
run reg query "$service_key" && fail "the service is left after uninstalling"
[ "$(ls "$programs_unix")" = "$(printf 'scRFwt7.dll\nscRFwt8.dll')" ] ||
  fail "uninstalling should leave the vendor's DLLs alone in $programs_win: $(ls "$programs_unix")"
[ "$(sha256sum "$data_unix/Option.ini" "$data_unix/Client.mdb")" = "$kept" ] || fail "uninstalling changed the data in $data_win"
[ -f "$log" ] || fail "uninstalling removed the daily log $log"
echo "installer-test.sh: installed, served ReadCard as a service on port $service_port, stopped, uninstalled; the data kept"
