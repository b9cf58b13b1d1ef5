# pk_embed(target SYMBOL file [BROTLI]): compiles the bytes of a file into the target as
#   extern const unsigned char SYMBOL[]; extern const std::size_t SYMBOL_size;
# With BROTLI the bytes are compressed at build time first (the brotli tool, best quality).
function(pk_embed target symbol file)
  cmake_parse_arguments(E "BROTLI" "" "" ${ARGN})
  set(src ${CMAKE_CURRENT_SOURCE_DIR}/${file})
  if(IS_ABSOLUTE ${file})
    set(src ${file})
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embed_${symbol}.cpp)
  set(input ${src})
  set(deps ${src})
  if(E_BROTLI)
    set(input ${CMAKE_CURRENT_BINARY_DIR}/embed_${symbol}.br)
    add_custom_command(OUTPUT ${input}
      COMMAND brotli --best --force --output=${input} ${src}
      DEPENDS ${src} VERBATIM)
    list(APPEND deps ${input})
  endif()
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${input} -DOUT=${out} -DSYMBOL=${symbol}
            -P ${CMAKE_SOURCE_DIR}/cmake/embed_file.cmake
    DEPENDS ${deps} ${CMAKE_SOURCE_DIR}/cmake/embed_file.cmake VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
