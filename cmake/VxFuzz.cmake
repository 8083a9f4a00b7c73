# vx_add_fuzzer(NAME <name> SOURCES <files...> LIBS <targets...>)
# Builds the libFuzzer target fuzz_<name> and registers a CTest test that runs
# it for VX_FUZZ_SECONDS on a scratch copy of its seed corpus folder
# corpus/<name>/ (beside the calling CMakeLists.txt), with <name>.dict when
# present. Any finding fails the test.
set(VX_FUZZ_SECONDS 15 CACHE STRING "Seconds each fuzz target runs under CTest")

function(vx_add_fuzzer)
  cmake_parse_arguments(F "" "NAME" "SOURCES;LIBS" ${ARGN})
  set(target fuzz_${F_NAME})
  add_executable(${target} ${F_SOURCES})
  target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${target} PRIVATE ${F_LIBS})
  vx_warnings(${target})
  set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${F_NAME})
  set(work ${CMAKE_CURRENT_BINARY_DIR}/corpus-${F_NAME})
  set(args -max_total_time=${VX_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=2048 -print_final_stats=1)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${F_NAME}.dict)
    list(APPEND args -dict=${CMAKE_CURRENT_SOURCE_DIR}/${F_NAME}.dict)
  endif()
  add_test(NAME ${target}
           COMMAND sh -c "rm -rf '${work}' && mkdir -p '${work}' && { [ ! -d '${seeds}' ] || cp -r '${seeds}'/. '${work}'/; } && exec \"$0\" \"$@\" '${work}'"
                   $<TARGET_FILE:${target}> ${args})
  set_tests_properties(${target} PROPERTIES LABELS fuzz TIMEOUT 300)
endfunction()
