#!/usr/bin/env bash
# The libraries of the native 32-bit Windows build, made once from Debian's own source packages: pugixml,
# SQLite, OpenSSL's libcrypto and libssl, libpq over that OpenSSL, GoogleTest and Qt 6 qtbase (Widgets, Gui,
# Core, Test), static, for i686-w64-mingw32 with posix threads, and Asio's headers. They go into a sysroot
# cached on this machine, keyed on the source versions, the compiler and this script, so a second run only
# prints where it is.
#   deps-win32.sh            makes the sysroot when missing, then prints its path (the only line on stdout)
# DOORLOCK_WIN32_CACHE names the cache folder, DOORLOCK_WIN32_JOBS the build's parallelism (8).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
top="$(dirname "$here")"
toolchain="$top/cmake/MinGwI686.cmake"
jobs="${DOORLOCK_WIN32_JOBS:-8}"
started=$SECONDS

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
say() { echo "deps-win32.sh: $*" >&2; }
fail() {
  say "$*"
  exit 1
}
# CPU seconds of this script's finished children, user and system together (a 2-core machine's time).
child_cpu() {
  local stat
  read -r -a stat </proc/$$/stat
  echo $(((stat[15] + stat[16]) / $(getconf CLK_TCK)))
}
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

# The cross-compiler, Wine and the zh_CN locale, as the bridge's tests need them.
"$here/deps-wine.sh" >&2
# Qt's host tools (moc, rcc, uic, ...) come from the distribution and must be of the version built below.
packages=(dpkg-dev cmake ninja-build pkg-config perl tcl qt6-base-dev qt6-base-dev-tools libasio-dev googletest
  libpq-dev binutils-mingw-w64-i686)
missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  say "installing: ${missing[*]}"
  if ! $sudo apt-get install -y -q --no-install-recommends "${missing[@]}" >&2; then
    $sudo apt-get update -q >&2
    $sudo apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
  fi
fi

cache="${DOORLOCK_WIN32_CACHE:-/var/cache/ostrel-doorlock-win32}"
if ! mkdir -p "$cache" 2>/dev/null || [ ! -w "$cache" ]; then
  cache="${XDG_CACHE_HOME:-$HOME/.cache}/ostrel-doorlock-win32"
  mkdir -p "$cache"
fi
# One run at a time: a second waits, then finds the sysroot the first one made.
exec 9>"$cache/lock"
if ! flock -n 9; then
  say "waiting for another run that holds $cache/lock"
  flock 9
fi

# apt-get source needs deb-src entries: the machine's own sources, of the deb-src type.
if ! grep -rqsE '^[[:space:]]*(Types:.*deb-src|deb-src[[:space:]])' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  src_list=""
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] || continue
    src_list+="$(sed 's/^Types:.*$/Types: deb-src/' "$f")"$'\n\n'
  done
  if [ -n "$src_list" ]; then
    printf '%s' "$src_list" | $sudo tee /etc/apt/sources.list.d/ostrel-doorlock-deb-src.sources >/dev/null
  elif [ -s /etc/apt/sources.list ]; then
    sed -n 's/^deb[[:space:]]/deb-src /p' /etc/apt/sources.list |
      $sudo tee /etc/apt/sources.list.d/ostrel-doorlock-deb-src.list >/dev/null
  else
    fail "no apt sources found to take the deb-src entries from"
  fi
  say "added the deb-src entries of the machine's apt sources"
  $sudo apt-get update -q >&2
fi

# The newest version of a source package the sources offer.
source_version() {
  local best="" v
  while read -r v; do
    if [ -z "$best" ] || dpkg --compare-versions "$v" gt "$best"; then
      best="$v"
    fi
  done < <(apt-cache showsrc --only-source "$1" 2>/dev/null | sed -n 's/^Version: //p')
  [ -n "$best" ] || fail "no source package $1 in the apt sources (apt-get update?)"
  echo "$best"
}
binary_version() { dpkg-query -W -f='${Version}' "$1"; }

pq_source="$(dpkg-query -W -f='${source:Package}' libpq-dev)"
qt_version="$(binary_version qt6-base-dev-tools)"
[ "$(binary_version qt6-base-dev)" = "$qt_version" ] ||
  fail "qt6-base-dev and qt6-base-dev-tools differ in version: install both of one version"
versions="pugixml=$(source_version pugixml)
sqlite3=$(source_version sqlite3)
openssl=$(source_version openssl)
$pq_source=$(source_version "$pq_source")
qt6-base=$qt_version
googletest=$(binary_version googletest)
asio=$(binary_version libasio-dev)
g++-mingw-w64-i686-posix=$(binary_version g++-mingw-w64-i686-posix)
mingw-w64-i686-dev=$(binary_version mingw-w64-i686-dev)"
apt-cache showsrc --only-source qt6-base | grep -qx "Version: $qt_version" ||
  fail "the apt sources do not offer qt6-base $qt_version, the version of the installed host tools"
key="$( (
  echo "$versions"
  cat "$0" "$toolchain"
) | sha256sum | cut -c1-16)"
sysroot="$cache/sysroot-$key"
if [ -d "$sysroot" ]; then
  say "cached: $sysroot"
  echo "$sysroot"
  exit 0
fi

# Anything left by an interrupted run is incomplete; with the lock held, nobody else is making it.
rm -rf "$cache"/work-* "$cache"/sysroot-*.partial
work="$cache/work-$key"
prefix="$sysroot.partial"
mkdir -p "$work/logs" "$prefix/include" "$prefix/lib/pkgconfig"
trap 'rm -rf "$work" "$prefix"' EXIT
say "making $sysroot from:"
echo "$versions" | sed 's/^/  /' >&2

# Each step runs in a shell of its own that stops at its first failing command, its output in its own log;
# a failing step shows the end of it and keeps the whole log beside the cache.
step() {
  local name="$1" t0=$SECONDS c0 status
  c0="$(child_cpu)"
  shift
  say "$name ..."
  set +e
  (
    set -e
    "$@"
  ) >"$work/logs/$name.log" 2>&1
  status=$?
  set -e
  if [ $status -ne 0 ]; then
    tail -n 40 "$work/logs/$name.log" >&2
    cp "$work/logs/$name.log" "$cache/failed-$name.log"
    fail "$name failed (exit $status); its whole log is $cache/failed-$name.log"
  fi
  say "$name: $((SECONDS - t0)) s, CPU $(($(child_cpu) - c0)) s"
}
# The sysroot keeps the toolchain it was made with: Qt's own toolchain file names it.
cp "$toolchain" "$prefix/MinGwI686.cmake"
cross_cmake() {
  cmake -G Ninja -DCMAKE_TOOLCHAIN_FILE="$prefix/MinGwI686.cmake" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_SHARED_LIBS=OFF "$@"
}
cc=i686-w64-mingw32-gcc-posix

fetch() {
  cd "$work"
  apt-get source -q --only-source "pugixml=$(source_version pugixml)" "sqlite3=$(source_version sqlite3)" \
    "openssl=$(source_version openssl)" "$pq_source=$(source_version "$pq_source")" "qt6-base=$qt_version"
}
step fetch fetch
source_dir() { find "$work" -mindepth 1 -maxdepth 1 -type d -name "$1-*" | head -n 1; }

pugixml() {
  cross_cmake -S "$(source_dir pugixml)" -B "$work/pugixml-build"
  cmake --build "$work/pugixml-build" -j "$jobs"
  cmake --install "$work/pugixml-build"
}
step pugixml pugixml

sqlite() {
  local src options features
  src="$(source_dir sqlite3)"
  # The compile-time options of Debian's own libsqlite3, read from its rules, so both builds' SQLite behave
  # alike; the amalgamation's parser is generated with them too.
  options="$(sed -n '/^export CFLAGS += /,/[^\\]$/p' "$src/debian/rules" | grep -o -- '-DSQLITE_[A-Z0-9_]*\(=[^ \\]*\)\?' |
    tr '\n' ' ')"
  [ -n "$options" ] || return 1
  echo "options: $options"
  mkdir -p "$work/sqlite-host"
  cd "$work/sqlite-host"
  CFLAGS="-O2 $options" "$src/configure" --disable-tcl
  make sqlite3.c
  # configure keeps the ENABLE and OMIT options apart and adds its defaults to them (the math functions).
  features="$(sed -n 's/^OPT_FEATURE_FLAGS = *//p' Makefile)"
  [ -n "$features" ] || return 1
  # shellcheck disable=SC2086 # one option a word
  $cc -O2 $options $features -c sqlite3.c -o sqlite3.o
  i686-w64-mingw32-ar rcs "$prefix/lib/libsqlite3.a" sqlite3.o
  cp sqlite3.h sqlite3ext.h "$prefix/include/"
}
step sqlite sqlite

# libcrypto for the password hash and libssl for TLS to PostgreSQL. Debian's pic patch makes the 32-bit
# assembler call through an ELF global offset table, which a COFF object cannot hold: it is taken back out.
# Without DSO support no configuration file can load a module; the one file read lies where only an
# administrator writes (a path of the build machine would name C:\var\..., which any user may make).
openssl() {
  local src dir="C:/Program Files/Common Files/SSL"
  src="$(source_dir openssl)"
  cd "$src"
  patch -R -p1 <debian/patches/pic.patch
  ./Configure mingw no-shared no-dso no-module no-tests --prefix="$prefix" --libdir=lib CFLAGS=-O2 \
    CC=$cc AR=i686-w64-mingw32-ar RANLIB=i686-w64-mingw32-ranlib RC=i686-w64-mingw32-windres
  make -j "$jobs" build_libs OPENSSLDIR="$dir" ENGINESDIR="$dir/engines-3" MODULESDIR="$dir/ossl-modules"
  make install_dev
}
step openssl openssl

libpq() {
  local src pq
  src="$(source_dir "$pq_source")"
  cd "$src"
  # libcrypto's static archive needs the system libraries its pkg-config file lists as private.
  ./configure --host=i686-w64-mingw32 CC=$cc CFLAGS=-O2 CPPFLAGS="-I$prefix/include" LDFLAGS="-L$prefix/lib" \
    LIBS="$(pkg-config --static --libs-only-l "$prefix/lib/pkgconfig/libcrypto.pc")" --without-readline \
    --without-zlib --without-icu --with-openssl --without-llvm --disable-nls
  for d in src/include src/common src/port src/interfaces/libpq; do
    make -C "$d" -j "$jobs"
  done
  # The libpq.a made there imports the DLL: the static library is libpq's own objects.
  pq="$work/libpq-static"
  mkdir -p "$pq"
  i686-w64-mingw32-ar rcs "$pq/libpq.a" src/interfaces/libpq/*.o
  cp src/common/libpgcommon_shlib.a "$pq/libpgcommon.a"
  cp src/port/libpgport_shlib.a "$pq/libpgport.a"
  # libpq's own pthread emulation would clash with winpthread in one static program: its names get a prefix.
  i686-w64-mingw32-nm --defined-only src/interfaces/libpq/pthread-win32.o |
    awk '$3 ~ /^_pthread_/ { print $3, "_pq" $3 }' >"$pq/renames"
  [ -s "$pq/renames" ] || return 1
  for a in "$pq"/*.a; do
    i686-w64-mingw32-objcopy --redefine-syms="$pq/renames" "$a"
  done
  cp "$pq"/*.a "$prefix/lib/"
  cp src/interfaces/libpq/libpq-fe.h src/interfaces/libpq/libpq-events.h src/include/postgres_ext.h \
    src/include/pg_config_ext.h "$prefix/include/"
  grep -qx '#define USE_OPENSSL 1' src/include/pg_config.h || return 1
  local version crypto
  version="$(sed -n 's/^#define PG_VERSION "\(.*\)"/\1/p' src/include/pg_config.h)"
  crypto="$(pkg-config --static --libs-only-l "$prefix/lib/pkgconfig/libcrypto.pc" | xargs)"
  printf '%s\n' 'prefix=${pcfiledir}/../..' 'includedir=${prefix}/include' 'libdir=${prefix}/lib' '' \
    'Name: libpq' 'Description: PostgreSQL client library with TLS, static for Windows' "Version: $version" \
    "Libs: -L\${libdir} -lpq -lpgcommon -lpgport -lssl $crypto -lsecur32 -lshell32 -lws2_32 -ladvapi32" \
    'Cflags: -I${includedir}' >"$prefix/lib/pkgconfig/libpq.pc"
}
step libpq libpq

googletest() {
  cross_cmake -S /usr/src/googletest -B "$work/googletest-build" -Dgtest_disable_pthreads=OFF
  cmake --build "$work/googletest-build" -j "$jobs"
  cmake --install "$work/googletest-build"
}
step googletest googletest

# Asio is header-only; /usr/include itself must stay out of the search path (it holds glibc's headers).
asio() {
  mkdir -p "$prefix/asio"
  ln -s /usr/include/asio "$prefix/asio/asio"
  ln -s /usr/include/asio.hpp "$prefix/asio/asio.hpp"
}
step asio asio

qt() {
  local features=()
  for f in sql network dbus printsupport concurrent xml tabletevent vulkan icu openssl; do
    features+=("-DFEATURE_$f=OFF")
  done
  for f in zlib pcre2 png jpeg freetype harfbuzz; do
    features+=("-DFEATURE_system_$f=OFF")
  done
  # Without OpenGL the Windows platform plugin does not build.
  cross_cmake -S "$(source_dir qt6-base)" -B "$work/qt-build" -DQT_HOST_PATH=/usr \
    -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF \
    -DQT_BUILD_BENCHMARKS=OFF -DFEATURE_opengl=ON "${features[@]}"
  cmake --build "$work/qt-build" -j "$jobs"
  cmake --install "$work/qt-build"
}
step qt qt

# Files that name the folder they were installed into name the one it is renamed to below.
{ grep -rlIZ -F "$prefix" "$prefix" || true; } | xargs -0 -r sed -i "s|$prefix|$sysroot|g"
echo "$versions" >"$prefix/versions"
rm -rf "$work"
mv "$prefix" "$sysroot"
trap - EXIT
say "made $sysroot in $((SECONDS - started)) s, CPU $(child_cpu) s"
echo "$sysroot"
