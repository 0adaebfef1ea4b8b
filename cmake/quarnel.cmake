# quarnel_test(<name> SOURCES <files...> LIBS <libs...> [LABELS <labels...>])
#
# One GoogleTest executable registered with CTest. Tests labelled "concurrency" are the ones
# CI also runs under ThreadSanitizer; every test runs under AddressSanitizer+UBSan. Nothing
# without BUILD_TESTING.
function(quarnel_test name)
  if(NOT BUILD_TESTING)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
endfunction()

# quarnel_bench(<name> SOURCES <files...> LIBS <libs...>)
#
# One Google Benchmark program; nothing without QUARNEL_BENCHMARKS (which needs BUILD_TESTING).
function(quarnel_bench name)
  if(NOT QUARNEL_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# quarnel_fuzz(<name> SOURCES <files...> LIBS <libs...> CORPUS <dir>)
#
# One libFuzzer target (built only with -DQUARNEL_FUZZ=ON, BUILD_TESTING and clang: scripts/fuzz). CTest runs it
# with the label "fuzz" for QUARNEL_FUZZ_RUNS inputs, starting from the seed corpus in <dir> (which
# stays untouched: new inputs go to a scratch directory). A crash fails the test and leaves its
# input in the build directory; copy it into <dir> as a regression case.
function(quarnel_fuzz name)
  if(NOT QUARNEL_FUZZ OR NOT BUILD_TESTING)
    return()
  endif()
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzz ${name})
  add_test(NAME ${name}
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/run-fuzz-target $<TARGET_FILE:${name}> ${F_CORPUS} ${QUARNEL_FUZZ_RUNS})
  set_tests_properties(${name} PROPERTIES TIMEOUT 900 LABELS fuzz)
endfunction()
