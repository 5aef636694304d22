# One interface target carries the language level, warnings and strictness for every target.
add_library(doorlock_settings INTERFACE)
target_compile_features(doorlock_settings INTERFACE cxx_std_20)
target_compile_options(doorlock_settings INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
                       -Wno-sign-conversion -Wnon-virtual-dtor -Woverloaded-virtual)
target_compile_definitions(doorlock_settings INTERFACE _GLIBCXX_ASSERTIONS)
if(DOORLOCK_WERROR)
  target_compile_options(doorlock_settings INTERFACE -Werror)
endif()
if(WITH_ASAN)
  # gcc 12 under ASan warns falsely inside <regex> and <functional>.
  target_compile_options(doorlock_settings INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                         -Wno-maybe-uninitialized)
  target_link_options(doorlock_settings INTERFACE -fsanitize=address,undefined)
endif()
if(WITH_TSAN)
  # -Wno-tsan: the sanitizer does not model Asio's fences and says so in a warning that -Werror would stop on.
  target_compile_options(doorlock_settings INTERFACE -fsanitize=thread -Wno-tsan)
  target_link_options(doorlock_settings INTERFACE -fsanitize=thread)
endif()

# Adds every listed sub-folder that has a CMakeLists.txt, so subsystems can land one at a time.
function(doorlock_add_existing_subdirs)
  foreach(dir IN LISTS ARGN)
    if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt")
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()
if(DOORLOCK_FUZZ)
  # Coverage for the fuzzer in every library it reaches, with the address and behaviour checks on.
  target_compile_options(doorlock_settings INTERFACE -fsanitize=fuzzer-no-link,address,undefined
                         -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(doorlock_settings INTERFACE -fsanitize=address,undefined)
endif()
