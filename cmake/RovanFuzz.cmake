# rovan_add_fuzz_target(<name> <source> [CORPUS <folder>] LIBS <libs...>)
#
# A libFuzzer target and its smoke test: 20 s on the seeds in corpus/<folder> beside the
# source (by default the name without its fuzz_ prefix), new inputs kept in the build tree.
function(rovan_add_fuzz_target name source)
  cmake_parse_arguments(ARG "" "CORPUS" "LIBS" ${ARGN})
  string(REGEX REPLACE "^fuzz_" "" _corpus ${name})
  if(ARG_CORPUS)
    set(_corpus ${ARG_CORPUS})
  endif()
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/corpus_${_corpus})
  add_test(NAME ${name}_smoke COMMAND ${name} -max_total_time=20 -rss_limit_mb=1024
           ${CMAKE_CURRENT_BINARY_DIR}/corpus_${_corpus} ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${_corpus})
  set_tests_properties(${name}_smoke PROPERTIES LABELS fuzz-smoke TIMEOUT 120)
endfunction()
