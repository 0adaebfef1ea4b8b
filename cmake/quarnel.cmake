# quarnel_test(<name> SOURCES <files...> LIBS <libs...> [LABELS <labels...>])
#
# One GoogleTest executable registered with CTest. Tests labelled "concurrency" are the ones
# CI also runs under ThreadSanitizer; every test runs under AddressSanitizer+UBSan.
function(quarnel_test name)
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
function(quarnel_bench name)
  if(NOT QUARNEL_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
endfunction()
