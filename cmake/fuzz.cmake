# The fuzzing build (PELIKORD_FUZZ=ON): clang with libFuzzer's coverage instrumentation, the
# address and undefined-behaviour sanitizers on every library, the targets of fuzz/ on top.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "PELIKORD_FUZZ needs clang (for example CXX=clang++-15 CC=clang-15)")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
# libstdc++ 12 offers <expected> only when __cpp_concepts is at least 202002L, which clang before
# 16 does not report although it compiles the library's concepts.
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts> $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>
                      $<$<COMPILE_LANGUAGE:CXX>:-Wno-builtin-macro-redefined>)
endif()
