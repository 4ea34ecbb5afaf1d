# Test helpers: one GoogleTest executable per module, registered with CTest.
find_package(GTest REQUIRED)
include(GoogleTest)

# pexamo_add_test(<name> SOURCES ... LIBS ... [LABELS ...] [TIMEOUT s] [SINGLE_PROCESS]
#                 [ENVIRONMENT VAR=value ...])
# By default each test case is discovered at run time and becomes its own CTest
# entry (its own process). SINGLE_PROCESS registers the whole executable as one
# entry instead, for binaries whose shared fixtures (servers) are costly to start
# per case. ENVIRONMENT is set for every test process before it starts (for
# what a program reads while it loads, before any test code runs).
#
# Binaries labelled "tsan" are also prerequisites of the target
# pexamo_tsan_tests, so that a ThreadSanitizer run of that label builds only
# what it runs (`PEXAMO_BUILD_TARGETS=pexamo_tsan_tests ./test --tsan -L tsan`).
if(NOT TARGET pexamo_tsan_tests)
  add_custom_target(pexamo_tsan_tests)
endif()

function(pexamo_add_test name)
  cmake_parse_arguments(ARG "SINGLE_PROCESS" "TIMEOUT" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest GTest::gtest_main)
  if("tsan" IN_LIST ARG_LABELS)
    add_dependencies(pexamo_tsan_tests ${name})
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  if(ARG_SINGLE_PROCESS)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
    if(ARG_ENVIRONMENT)
      set_tests_properties(${name} PROPERTIES ENVIRONMENT "${ARG_ENVIRONMENT}")
    endif()
  else()
    # Listing runs right after the link, not at every ctest start: a busy
    # machine (CI, or several builds at once) must never turn a slow listing
    # into a failed run. The timeout only stops a binary that hangs.
    if(ARG_ENVIRONMENT)
      gtest_discover_tests(${name}
        DISCOVERY_MODE POST_BUILD
        DISCOVERY_TIMEOUT 300
        PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}" ENVIRONMENT "${ARG_ENVIRONMENT}")
    else()
      gtest_discover_tests(${name}
        DISCOVERY_MODE POST_BUILD
        DISCOVERY_TIMEOUT 300
        PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
    endif()
  endif()
endfunction()
