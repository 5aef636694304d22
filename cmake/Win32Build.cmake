# The native 32-bit Windows build (cmake/MinGwI686Sysroot.cmake): the core's layers and their unit tests run
# under Wine (label windows), and the program ostrel-doorlock.exe.

# Units that still call POSIX directly and so stay out of their layer until their facility has a Windows
# implementation behind the platform seam; a *_unix.cpp is left out by its name.
set(DOORLOCK_WIN32_PENDING)

# POSIX units with no Windows twin, since their facility is a Linux matter: the Windows build leaves them out
# and the gate of the Windows tests (tests/windows) does not wait for them. There the vendor's DLLs load into
# the process (encoder/VendorLibraryRoute_win.cpp).
set(DOORLOCK_LINUX_ONLY
    common/PipedProcess_unix.cpp # the Wine bridge's child process
    encoder/RfBridgeUnit.cpp)    # the Wine bridge

# Asio without Boost over Winsock; Windows 10, as Qt 6 needs. The sysroot holds links to Asio's headers
# alone, since /usr/include would bring glibc's in.
target_compile_definitions(doorlock_build_settings INTERFACE ASIO_STANDALONE _WIN32_WINNT=0x0A00)
target_include_directories(doorlock_build_settings SYSTEM INTERFACE ${DOORLOCK_WIN32_SYSROOT}/asio)
target_link_libraries(doorlock_build_settings INTERFACE ws2_32 mswsock)
# One file per program: no libgcc, libstdc++ or winpthread DLL beside it.
target_link_options(doorlock_build_settings INTERFACE -static)
# The sysroot's OpenSSL is static alone; FindOpenSSL then adds the system libraries it calls.
set(OPENSSL_USE_STATIC_LIBS TRUE)

add_subdirectory(src)

# The integrator's tools beside the server; given no folder, they look in the installer's data folder.
set(DOORLOCK_STATE_FOLDER C:/ProgramData/OstrelDoorlock)
add_subdirectory(tools)

if(DOORLOCK_BUILD_TESTS)
  enable_testing()
  # Each test program runs under Wine in a prefix of this build's own.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/tests/windows/wine-exec.sh ${CMAKE_BINARY_DIR}/wine-prefix)
  add_subdirectory(tests/support)
  add_subdirectory(tests/windows)
endif()
