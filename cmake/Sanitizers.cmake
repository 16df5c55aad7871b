# -DFARROWLINK_SANITIZE=address builds with AddressSanitizer + UndefinedBehaviorSanitizer,
# -DFARROWLINK_SANITIZE=thread with ThreadSanitizer.
if(FARROWLINK_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # Linked into every executable (and so every child process a test starts).
  add_library(farrowlink_sanitizer_defaults OBJECT ${CMAKE_CURRENT_LIST_DIR}/sanitizer_defaults.cpp)
  link_libraries(farrowlink_sanitizer_defaults)
  # One deliberate fault per run, for checking that reports are seen at all (scripts/test-sanitized).
  add_executable(sanitizer_probe EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/sanitizer_probe.cpp)
elseif(FARROWLINK_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  # Linked into every executable (and so every child process a test starts).
  add_library(farrowlink_tsan_defaults OBJECT ${CMAKE_CURRENT_LIST_DIR}/tsan_defaults.cpp)
  link_libraries(farrowlink_tsan_defaults)
elseif(NOT FARROWLINK_SANITIZE STREQUAL "")
  message(FATAL_ERROR "FARROWLINK_SANITIZE must be empty, 'address' or 'thread'")
endif()
