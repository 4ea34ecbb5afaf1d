# Test helpers: one GoogleTest executable per module, registered with CTest.
find_package(GTest REQUIRED)
include(GoogleTest)

# pexamo_add_test(<name> SOURCES ... LIBS ... [LABELS ...] [TIMEOUT s])
# Test cases are discovered at run time so that each one is its own CTest entry.
function(pexamo_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest GTest::gtest_main)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
endfunction()
