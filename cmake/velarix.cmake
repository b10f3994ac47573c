# Shared helpers for the areas' CMakeLists.

find_package(GTest REQUIRED)
include(GoogleTest)

# vx_test(NAME SOURCES a.cc b.cc LIBS lib1 lib2 [LABELS unit|integration])
# Builds one gtest binary and registers its cases with CTest.
function(vx_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  gtest_discover_tests(${name} PROPERTIES LABELS "${T_LABELS}" DISCOVERY_TIMEOUT 60)
endfunction()
