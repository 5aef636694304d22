# One interface target carries the language level, warnings and strictness for every target.
add_library(doorlock_build_settings INTERFACE)
target_compile_features(doorlock_build_settings INTERFACE cxx_std_20)
target_compile_options(doorlock_build_settings INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
                       -Wno-sign-conversion -Wnon-virtual-dtor -Woverloaded-virtual)
target_compile_definitions(doorlock_build_settings INTERFACE _GLIBCXX_ASSERTIONS)
if(DOORLOCK_WERROR)
  target_compile_options(doorlock_build_settings INTERFACE -Werror)
  # gcc 12 at -O3 warns falsely of overlapping copies inside std::string's operator+ (GCC bug 105329): the
  # warning still shows, it only stops no Release build.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(doorlock_build_settings INTERFACE -Wno-error=restrict)
  endif()
endif()
if(WITH_ASAN)
  # gcc 12 under ASan warns falsely inside <regex> and <functional>.
  target_compile_options(doorlock_build_settings INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                         -Wno-maybe-uninitialized)
  target_link_options(doorlock_build_settings INTERFACE -fsanitize=address,undefined)
endif()
if(WITH_TSAN)
  # -Wno-tsan: the sanitizer does not model Asio's fences and says so in a warning that -Werror would stop on.
  target_compile_options(doorlock_build_settings INTERFACE -fsanitize=thread -Wno-tsan)
  target_link_options(doorlock_build_settings INTERFACE -fsanitize=thread)
endif()

if(DOORLOCK_FUZZ)
  # Coverage for the fuzzer in every library it reaches, with the address and behaviour checks on.
  target_compile_options(doorlock_build_settings INTERFACE -fsanitize=fuzzer-no-link,address,undefined
                         -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(doorlock_build_settings INTERFACE -fsanitize=address,undefined)
endif()

# The distribution's hardening flags (dpkg-buildflags, every feature on: bind-now too) for every Linux target of an
# optimised build that is neither sanitized nor fuzzed, so the shipped programs are built as Debian builds
# its own. _FORTIFY_SOURCE needs the optimiser; the build type keeps choosing -O and -g, and paths stay as
# they are so that the compiler cache is shared between trees.
set(doorlock_optimised_types Release RelWithDebInfo MinSizeRel)
if(NOT WIN32 AND NOT WITH_ASAN AND NOT WITH_TSAN AND NOT DOORLOCK_FUZZ AND CMAKE_BUILD_TYPE IN_LIST doorlock_optimised_types)
  find_program(DPKG_BUILDFLAGS_EXE dpkg-buildflags)
  if(NOT DPKG_BUILDFLAGS_EXE)
    message(FATAL_ERROR "dpkg-buildflags not found: install the package dpkg-dev (scripts/deps.sh)")
  endif()
  # CFLAGS and CXXFLAGS are the same list; the C sources take it too.
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                            ${DPKG_BUILDFLAGS_EXE} --get ${kind}
                    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(flags UNIX_COMMAND "${flags}")
    list(FILTER flags EXCLUDE REGEX "^(-g|-O[0-9s]?|-f(file|debug|macro)-prefix-map=.*)$")
    set(DOORLOCK_HARDENING_${kind} ${flags})
  endforeach()
  add_compile_options(${DOORLOCK_HARDENING_CPPFLAGS} ${DOORLOCK_HARDENING_CXXFLAGS})
  add_link_options(${DOORLOCK_HARDENING_LDFLAGS})
endif()
