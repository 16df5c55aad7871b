# farrowlink_embed(<target> BASE <dir> FILES <relative paths...>)
# Turns each file into a byte array in generated C++ and builds a lookup table keyed by the
# relative path, so the executable carries its static files and never reads them at run time.
function(farrowlink_embed target)
  cmake_parse_arguments(EMBED "" "BASE" "FILES" ${ARGN})
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/embedded)
  set(sources)
  set(index 0)
  set(table_decls "")
  set(table_entries "")
  foreach(rel IN LISTS EMBED_FILES)
    set(src ${EMBED_BASE}/${rel})
    set(gen ${out_dir}/file_${index}.cpp)
    add_custom_command(
      OUTPUT ${gen}
      COMMAND ${CMAKE_COMMAND} -DINPUT=${src} -DOUTPUT=${gen} -DSYMBOL=embedded_file_${index}
              -P ${PROJECT_SOURCE_DIR}/cmake/EmbedFile.cmake
      DEPENDS ${src} ${PROJECT_SOURCE_DIR}/cmake/EmbedFile.cmake
      COMMENT "Embedding ${rel}")
    list(APPEND sources ${gen})
    string(APPEND table_decls "extern const unsigned char embedded_file_${index}[];\nextern const std::size_t embedded_file_${index}_size;\n")
    string(APPEND table_entries "    {\"${rel}\", {reinterpret_cast<const char*>(embedded_file_${index}), embedded_file_${index}_size}},\n")
    math(EXPR index "${index} + 1")
  endforeach()
  set(table ${out_dir}/table.cpp)
  file(WRITE ${table}.in
"#include <cstddef>\n#include <string_view>\n#include <utility>\n\nnamespace farrowlink::embedded {\n${table_decls}\nextern const std::pair<std::string_view, std::string_view> kFiles[] = {\n${table_entries}};\nextern const std::size_t kFileCount = ${index};\n}\n")
  configure_file(${table}.in ${table} COPYONLY)
  add_library(${target} STATIC ${sources} ${table})
endfunction()
