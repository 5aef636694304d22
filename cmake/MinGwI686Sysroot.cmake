# The native 32-bit Windows build: the MinGW-w64 posix-thread compilers of MinGwI686.cmake, with the
# static libraries that scripts/deps-win32.sh makes from Debian's sources in a sysroot of their own:
#   cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/MinGwI686Sysroot.cmake \
#         -DDOORLOCK_WIN32_SYSROOT="$(scripts/deps-win32.sh)"
include(${CMAKE_CURRENT_LIST_DIR}/MinGwI686.cmake)

# try_compile reads this file again in a project of its own: the sysroot goes with it.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DOORLOCK_WIN32_SYSROOT)
if(NOT DOORLOCK_WIN32_SYSROOT)
  message(FATAL_ERROR "DOORLOCK_WIN32_SYSROOT is not set: give it the folder that scripts/deps-win32.sh prints")
endif()
if(NOT EXISTS "${DOORLOCK_WIN32_SYSROOT}/versions")
  message(FATAL_ERROR "${DOORLOCK_WIN32_SYSROOT} is not a whole sysroot of scripts/deps-win32.sh (no file versions)")
endif()
list(PREPEND CMAKE_FIND_ROOT_PATH ${DOORLOCK_WIN32_SYSROOT})

# Qt's tools (moc, uic, rcc) are the distribution's, of the version the sysroot's Qt was built from.
set(QT_HOST_PATH /usr)
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake)

# pkg-config reads only the sysroot's .pc files, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} ${DOORLOCK_WIN32_SYSROOT}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
