# -DFARROWLINK_SANITIZE=address builds with AddressSanitizer + UndefinedBehaviorSanitizer,
# -DFARROWLINK_SANITIZE=thread with ThreadSanitizer.
if(FARROWLINK_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(FARROWLINK_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT FARROWLINK_SANITIZE STREQUAL "")
  message(FATAL_ERROR "FARROWLINK_SANITIZE must be empty, 'address' or 'thread'")
endif()
