# -DFARROWLINK_SANITIZE=address builds with AddressSanitizer + UndefinedBehaviorSanitizer,
# -DFARROWLINK_SANITIZE=thread with ThreadSanitizer.
#
# farrowlink_sanitize(target...) gives the product's own targets the checks. With address, test
# code is compiled exactly as in the normal build (no checks, the same options and definitions),
# so ccache hands the sanitized build the normal build's test objects: about half of a cold
# build. A test's heap use is still watched, since the runtime replaces malloc and free for the
# whole process; what goes unchecked is the tests' own stack and arithmetic. The libFuzzer build
# and ThreadSanitizer (which needs every access it sees synchronised to be instrumented) keep the
# checks everywhere.
set(FARROWLINK_SANITIZED_COMPILE_OPTIONS "" CACHE STRING
    "Compile options for the sanitized product code, after the build type's (a list)")
set(farrowlink_sanitize_options "")
if(FARROWLINK_SANITIZE STREQUAL "address")
  set(checks -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  if(FARROWLINK_FUZZ)
    add_compile_options(${checks})
  else()
    set(farrowlink_sanitize_options ${checks} ${FARROWLINK_SANITIZED_COMPILE_OPTIONS})
  endif()
  # Linked into every executable (and so every child process a test starts).
  add_library(farrowlink_sanitizer_defaults OBJECT ${CMAKE_CURRENT_LIST_DIR}/sanitizer_defaults.cpp)
  target_compile_options(farrowlink_sanitizer_defaults PRIVATE ${farrowlink_sanitize_options})
  link_libraries(farrowlink_sanitizer_defaults)
  # One deliberate fault per run, for checking that reports are seen at all (scripts/test-sanitized).
  add_executable(sanitizer_probe EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/sanitizer_probe.cpp)
  target_compile_options(sanitizer_probe PRIVATE ${farrowlink_sanitize_options})
elseif(FARROWLINK_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  # Linked into every executable (and so every child process a test starts).
  add_library(farrowlink_tsan_defaults OBJECT ${CMAKE_CURRENT_LIST_DIR}/tsan_defaults.cpp)
  link_libraries(farrowlink_tsan_defaults)
elseif(NOT FARROWLINK_SANITIZE STREQUAL "")
  message(FATAL_ERROR "FARROWLINK_SANITIZE must be empty, 'address' or 'thread'")
endif()

function(farrowlink_sanitize)
  foreach(target IN LISTS ARGN)
    target_compile_options(${target} PRIVATE ${farrowlink_sanitize_options})
  endforeach()
endfunction()
