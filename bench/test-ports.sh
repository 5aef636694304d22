# shellcheck shell=bash
# take_port NAME: sets NAME to a port for a server the script starts, as the tests take theirs: outside the
# kernel's range for outgoing connections (which may give a client the port while its server is down), held
# by a lock file in a folder of this user's alone until the script ends (so that runs at once never share
# one), and bound by nothing now.
take_port() {
  local first last folder port fd
  if ! read -r first last < /proc/sys/net/ipv4/ip_local_port_range 2> /dev/null; then
    first=32768 last=60999
  fi
  case "${XDG_RUNTIME_DIR:-}" in
    /*) folder="$XDG_RUNTIME_DIR/doorlock-test-ports" ;;
    *) folder="/tmp/doorlock-test-ports-$(id -u)" ;;
  esac
  mkdir -m 0700 "$folder" 2> /dev/null || true
  if [ -L "$folder" ] || [ ! -d "$folder" ] || [ ! -O "$folder" ] || [ "$(stat -c %a "$folder")" != 700 ]; then
    echo "take_port: $folder is not a folder of this user's alone (mode 0700)" >&2
    return 1
  fi
  for _ in $(seq 1 5000); do
    port=$((10000 + (RANDOM * 32768 + RANDOM) % 55536))
    if [ "$port" -ge "$first" ] && [ "$port" -le "$last" ]; then
      continue
    fi
    exec {fd}> "$folder/$port.lock"
    # The lock counts only on the file that is at the name now (a test removes its own on its way out).
    if flock -n "$fd" && [ "$(stat -c %d:%i "$folder/$port.lock" 2> /dev/null)" = "$(stat -L -c %d:%i "/proc/$BASHPID/fd/$fd")" ] &&
      python3 -c 'import socket,sys; socket.socket().bind(("", int(sys.argv[1])))' "$port" 2> /dev/null; then
      printf -v "$1" '%s' "$port"
      return 0
    fi
    exec {fd}>&-
  done
  echo "take_port: no free port outside $first-$last" >&2
  return 1
}
