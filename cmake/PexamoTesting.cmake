# Test helpers: one GoogleTest executable per module, registered with CTest.
find_package(GTest REQUIRED)
include(GoogleTest)
include("${CMAKE_CURRENT_LIST_DIR}/PexamoTestMatch.cmake")

# pexamo_add_test(<name> SOURCES ... LIBS ... [LABELS ...] [TIMEOUT s] [SINGLE_PROCESS]
#                 [SHARDS n] [ENVIRONMENT VAR=value ...] [TSAN_TESTS <gtest filter>]
#                 [COST n] [LONG_TESTS <gtest filter>] [OWN_PROCESS <gtest filter>]
#                 [PROCESS_PER_TEST])
# By default the binary's tests are discovered at run time, and the tests of
# one suite (a fixture) become one CTest entry, "<Suite>.*", that runs them in
# one process, as a developer's run of the binary does: a sanitized process
# costs far more to start and end than most of the tests in it take. Its
# limit is twice TIMEOUT. A test that needs a process of its own (it changes
# what the process holds for good, or takes seconds) is named by OWN_PROCESS
# and keeps an entry of its own, as do LONG_TESTS and a test alone in its
# suite; PROCESS_PER_TEST (or PEXAMO_TEST_PROCESS_PER_TEST=ON for the whole
# tree) gives every test of the binary its own. SINGLE_PROCESS registers the
# whole executable as one entry instead, for binaries whose shared fixtures
# (servers) are costly to start per case. ENVIRONMENT is set for every test process before it starts (for
# what a program reads while it loads, before any test code runs).
#
# SHARDS n (with SINGLE_PROCESS) splits such a binary into n entries
# <name>_<i>of<n>, each a process that runs every n-th of its tests
# (GoogleTest's sharding): no entry holds minutes of tests, the parts run side
# by side, and a slow machine's time stays far from each entry's limit.
#
# Every test binary runs through tests/support/guard (its launcher), which
# gives it TIMEOUT less a fixed margin and, should it still run then, fails it
# with the stacks of its threads and of every process it started: a hang says
# where it stood before CTest's own timeout stops it without a word. Nothing
# the test started outlives the guard. Whether a test skipped is the guard's
# word too: it ends with PEXAMO_TEST_SKIP_CODE, every entry's
# SKIP_RETURN_CODE, when GoogleTest's own results say that every test it ran
# skipped. No entry counts a skip from a pattern in the output (GoogleTest's
# discovery gives each test one, which a failing test that quotes a child's
# "[  SKIPPED ]" line would match): such a test fails.
#
# The filters given to TSAN_TESTS, LONG_TESTS, OWN_PROCESS and pexamo_add_test_part must
# each name tests that the binary's sources declare (read at configure time):
# a pattern that matches none fails the configure.
#
# TSAN_TESTS names, as a GoogleTest filter ("Suite.*:Other.Case"), the tests
# of a binary not labelled "tsan" as a whole that must hold under
# ThreadSanitizer too: discovered tests whose names match get the label; a
# SINGLE_PROCESS binary built with ThreadSanitizer runs only those tests and
# carries the label.
#
# CTest starts the costliest entries first, so that a long one does not begin
# near the end of a run, with the rest of the suite done and the other
# processors idle beside it (a fresh build tree has no times recorded from an
# earlier run to order by). A SINGLE_PROCESS entry runs a whole binary and
# costs COST (default 100); the discovered tests that LONG_TESTS names (a
# GoogleTest filter) cost 50; a suite's entry as many as it has tests; every
# other entry costs CTest's default, 0.
# Those long tests also get a limit of at least 300 s (their guard reads it
# from PEXAMO_TEST_TIMEOUT): each test's limit stays eight times or more what
# it takes in an ASan run.
#
# Binaries labelled "tsan" (or with TSAN_TESTS) are also prerequisites of the target
# pexamo_tsan_tests, so that a ThreadSanitizer run of that label builds only
# what it runs (`PEXAMO_BUILD_TARGETS=pexamo_tsan_tests ./test --tsan -L tsan`).
if(NOT TARGET pexamo_tsan_tests)
  add_custom_target(pexamo_tsan_tests)
endif()

option(PEXAMO_TEST_PROCESS_PER_TEST "Run every discovered test in a process (a CTest entry) of its own" OFF)

# The exit status of the test guard for a test that skipped (tests/support/guard).
set(PEXAMO_TEST_SKIP_CODE 77)

# Test files spend most of their compile time generating the same inline and
# template code (GoogleTest, JSON, URLs, the product's headers) as the other
# test files of their binary: test targets compile their sources in batches
# (pexamo_unity, cmake/PexamoOptions.cmake).
option(PEXAMO_UNITY_TESTS "Compile test targets in batches of several files (unity builds)" ON)

# pexamo_test_unity(<target>...): the test targets' one switch for batching.
function(pexamo_test_unity)
  if(PEXAMO_UNITY_TESTS)
    pexamo_unity(${ARGN})
  endif()
endfunction()

# pexamo_test_files(<target> <name> <path> [<name> <path>]...): in <target>'s
# code, the macro <name> is the absolute path of <path>, a file the build
# makes (as a rule $<TARGET_FILE:...>), found at run time by
# pexamo::test::builtFile (tests/support/built_file.h). The compile command
# carries only the file's place inside the build tree, the same in every
# tree: the test code's objects do not depend on where the tree is.
function(pexamo_test_files target)
  set(_args ${ARGN})
  list(LENGTH _args _count)
  math(EXPR _odd "${_count} % 2")
  if(_count EQUAL 0 OR _odd)
    message(FATAL_ERROR "pexamo_test_files(${target}): names and paths go in pairs")
  endif()
  while(_args)
    list(POP_FRONT _args _name _path)
    target_compile_definitions(${target} PRIVATE
      "${_name}=pexamo::test::builtFile(\"$<PATH:RELATIVE_PATH,${_path},${CMAKE_BINARY_DIR}>\")")
  endwhile()
endfunction()

# The build type whose compile flags the code of the tests takes (empty: the
# tree's own). The libraries under test keep the tree's flags: a Release
# tree whose tests take RelWithDebInfo's compiles them to the same objects as
# a RelWithDebInfo tree's, which the compiler cache hands over, and only its
# libraries are compiled again at -O3.
set(PEXAMO_TEST_BUILD_TYPE "" CACHE STRING "Build type whose compile flags the test code takes (empty: the tree's own)")
set_property(CACHE PEXAMO_TEST_BUILD_TYPE PROPERTY STRINGS "" Debug Release RelWithDebInfo MinSizeRel)

# pexamo_test_code_flags(): in the calling folder and the folders it adds
# after, the flags of the tree's build type are those of
# PEXAMO_TEST_BUILD_TYPE; the tree's own are kept in
# PEXAMO_TREE_<LANG>_FLAGS for pexamo_tree_flags().
macro(pexamo_test_code_flags)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" _pexamo_tree_config)
  foreach(_pexamo_lang C CXX)
    set(PEXAMO_TREE_${_pexamo_lang}_FLAGS "${CMAKE_${_pexamo_lang}_FLAGS_${_pexamo_tree_config}}")
  endforeach()
  if(PEXAMO_TEST_BUILD_TYPE)
    if(NOT PEXAMO_TEST_BUILD_TYPE MATCHES "^(Debug|Release|RelWithDebInfo|MinSizeRel)$")
      message(FATAL_ERROR "PEXAMO_TEST_BUILD_TYPE is '${PEXAMO_TEST_BUILD_TYPE}': Debug, Release, RelWithDebInfo or MinSizeRel")
    endif()
    if(NOT CMAKE_BUILD_TYPE)
      message(FATAL_ERROR "PEXAMO_TEST_BUILD_TYPE needs CMAKE_BUILD_TYPE")
    endif()
    string(TOUPPER "${PEXAMO_TEST_BUILD_TYPE}" _pexamo_test_config)
    foreach(_pexamo_lang C CXX)
      set(CMAKE_${_pexamo_lang}_FLAGS_${_pexamo_tree_config}
        "${CMAKE_${_pexamo_lang}_FLAGS_${_pexamo_test_config}}")
    endforeach()
  endif()
endmacro()

# pexamo_tree_flags(): the calling folder's targets take the tree's own flags
# again (tests of what the optimiser makes of the libraries' code).
macro(pexamo_tree_flags)
  foreach(_pexamo_lang C CXX)
    set(CMAKE_${_pexamo_lang}_FLAGS_${_pexamo_tree_config} "${PEXAMO_TREE_${_pexamo_lang}_FLAGS}")
  endforeach()
endmacro()

# pexamo_test_uses(<test> <target>...): programs and plugins a test binary
# starts or loads while it runs. They are built before the test binary is
# linked; add_dependencies would hold back its compiling as well, until they
# are linked, and a build from nothing would end on its compiling.
function(pexamo_test_uses test)
  foreach(_target IN LISTS ARGN)
    set_property(TARGET ${test} APPEND PROPERTY LINK_DEPENDS "$<TARGET_FILE:${_target}>")
  endforeach()
endfunction()

# pexamo_add_guarded_test(<name> COMMAND <program> [<argument>...] [TIMEOUT s]
#                         [LABELS ...] [ENVIRONMENT VAR=value ...]): an entry
# whose program is no GoogleTest binary (a smoke run, a script), run through
# the guard as every entry is: bounded with its stacks at the limit, failed
# when it leaves a process running, nothing it started outliving it. Its
# exit status alone says how it ended.
function(pexamo_add_guarded_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "COMMAND;LABELS;ENVIRONMENT" ${ARGN})
  if(NOT ARG_COMMAND)
    message(FATAL_ERROR "pexamo_add_guarded_test(${name}): no COMMAND")
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_test(NAME ${name}
    COMMAND "$<TARGET_FILE:pexamo_test_guard>" --plain --limit ${ARG_TIMEOUT} ${ARG_COMMAND})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
  if(ARG_ENVIRONMENT)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
endfunction()

function(pexamo_add_test name)
  cmake_parse_arguments(ARG "SINGLE_PROCESS;PROCESS_PER_TEST"
                        "TIMEOUT;TSAN_TESTS;COST;LONG_TESTS;SHARDS;OWN_PROCESS"
                        "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  pexamo_test_unity(${name})
  if(ARG_TSAN_TESTS)
    _pexamo_check_filter(${name} "${ARG_TSAN_TESTS}" TSAN_TESTS)
  endif()
  if(ARG_LONG_TESTS)
    _pexamo_check_filter(${name} "${ARG_LONG_TESTS}" LONG_TESTS)
  endif()
  if(ARG_OWN_PROCESS)
    _pexamo_check_filter(${name} "${ARG_OWN_PROCESS}" OWN_PROCESS)
  endif()
  set(_group TRUE)
  if(ARG_PROCESS_PER_TEST OR PEXAMO_TEST_PROCESS_PER_TEST)
    set(_group FALSE)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest GTest::gtest_main)
  if("tsan" IN_LIST ARG_LABELS OR ARG_TSAN_TESTS)
    add_dependencies(pexamo_tsan_tests ${name})
  endif()
  set(_command ${name})
  if(ARG_TSAN_TESTS AND ARG_SINGLE_PROCESS AND "thread" IN_LIST PEXAMO_SANITIZE)
    list(APPEND _command "--gtest_filter=${ARG_TSAN_TESTS}")
    list(APPEND ARG_LABELS tsan)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  if(TARGET pexamo_test_guard)
    get_target_property(_guard_dir pexamo_test_guard RUNTIME_OUTPUT_DIRECTORY)
    # (The limit goes on the guard's command line: a second variable in the
    # discovered tests' ENVIRONMENT would not survive as one list.)
    # The guard goes in as the binary's launcher: add_test and
    # gtest_discover_tests put it before the binary in each test's command.
    # TEST_LAUNCHER is that property from CMake 3.29 on. Before, the emulator
    # property is the only one both honour, and they apply it to a build that
    # does not cross-compile only while policy CMP0158 is OLD (as below 3.29):
    # under NEW, it would silently drop out. test_support's
    # TestGuard.EveryTestRunsGuarded fails should either happen.
    set(_guard "${_guard_dir}/pexamo_test_guard;--limit;${ARG_TIMEOUT}")
    if(CMAKE_VERSION VERSION_GREATER_EQUAL 3.29)
      set_property(TARGET ${name} PROPERTY TEST_LAUNCHER "${_guard}")
    else()
      set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR "${_guard}")
    endif()
    # The listing after the link runs through the guard too.
    pexamo_test_uses(${name} pexamo_test_guard)
  endif()
  if(ARG_SINGLE_PROCESS)
    if(NOT ARG_COST)
      set(ARG_COST 100)
    endif()
    if(NOT ARG_SHARDS)
      set(ARG_SHARDS 1)
    endif()
    _pexamo_add_entries(${name} ${name} ${ARG_SHARDS} "${_command}" "${ARG_ENVIRONMENT}" _entries)
    set_tests_properties(${_entries} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}"
      COST ${ARG_COST} SKIP_RETURN_CODE ${PEXAMO_TEST_SKIP_CODE})
  else()
    # (LABELS last: the discovery writes an empty list as nothing at all.)
    # Listing runs right after the link, not at every ctest start: a busy
    # machine (CI, or several builds at once) must never turn a slow listing
    # into a failed run. The timeout only stops a binary that hangs.
    if(ARG_ENVIRONMENT)
      gtest_discover_tests(${name}
        DISCOVERY_MODE POST_BUILD
        DISCOVERY_TIMEOUT 300
        PROPERTIES SKIP_RETURN_CODE ${PEXAMO_TEST_SKIP_CODE} TIMEOUT ${ARG_TIMEOUT}
          ENVIRONMENT "${ARG_ENVIRONMENT}" LABELS "${ARG_LABELS}")
    else()
      gtest_discover_tests(${name}
        DISCOVERY_MODE POST_BUILD
        DISCOVERY_TIMEOUT 300
        PROPERTIES SKIP_RETURN_CODE ${PEXAMO_TEST_SKIP_CODE} TIMEOUT ${ARG_TIMEOUT}
          LABELS "${ARG_LABELS}")
    endif()
    _pexamo_discovered_entries(${name} "${ARG_TIMEOUT}" "${ARG_LABELS}" "${_group}"
      "${ARG_TSAN_TESTS}" "${ARG_LONG_TESTS}" "${ARG_OWN_PROCESS}")
  endif()
endfunction()

# _pexamo_filter_regex(<out> <gtest filter>): the patterns of a GoogleTest
# filter as one regular expression: ':' separates patterns, '*' and '?' are
# wildcards, everything else is literal.
function(_pexamo_filter_regex out filter)
  string(REGEX REPLACE "([][.+^$(){}|\\\\])" "\\\\\\1" _regex "${filter}")
  string(REPLACE "*" ".*" _regex "${_regex}")
  string(REPLACE "?" "." _regex "${_regex}")
  string(REPLACE ":" "|" _regex "${_regex}")
  set(${out} "${_regex}" PARENT_SCOPE)
endfunction()

# _pexamo_discovered_entries(<binary> <timeout> <labels> <group> <tsan filter>
#                            <long filter> <own-process filter>): the
# binary's entries, made by ctest from the discovery's list of its tests
# (cmake/PexamoTestEntries.cmake, which a script of the binary's own hands
# these to). Discovered tests exist only once the binary is linked, so the
# list is read, and its filters' patterns checked against it, by every
# ctest run of the tree.
function(_pexamo_discovered_entries name timeout labels group tsan long own)
  set(_base "${CMAKE_CURRENT_BINARY_DIR}/${name}[1]")
  get_property(_includes DIRECTORY PROPERTY TEST_INCLUDE_FILES)
  list(FIND _includes "${_base}_include.cmake" _at)
  if(_at LESS 0)
    message(FATAL_ERROR "${name}: the discovery's list of tests is not where expected "
      "(${_base}_include.cmake)")
  endif()
  set(_script "${CMAKE_CURRENT_BINARY_DIR}/${name}_entries.cmake")
  set(_group_timeout ${timeout})
  if(group)
    # Several tests in one process: twice one test's limit.
    math(EXPR _group_timeout "${timeout} * 2")
  endif()
  set(_long_limit)
  if(long AND timeout LESS 300)
    set(_long_limit 300)
  endif()
  set(_text "# Written by cmake/PexamoTesting.cmake for ${name}.
set(_pexamo_binary [==[${name}]==])
set(_pexamo_tests_file [==[${_base}_tests.cmake]==])
set(_pexamo_group ${group})
set(_pexamo_group_timeout ${_group_timeout})
set(_pexamo_long_limit [==[${_long_limit}]==])
set(_pexamo_tsan_labels [==[${labels};tsan]==])
")
  foreach(_what tsan long own)
    set(_patterns)
    set(_regexes)
    if(${_what})
      string(REGEX REPLACE "-.*" "" _positive "${${_what}}")
      string(REPLACE ":" ";" _patterns "${_positive}")
      foreach(_pattern IN LISTS _patterns)
        _pexamo_filter_regex(_one "${_pattern}")
        list(APPEND _regexes "${_one}")
      endforeach()
    endif()
    string(APPEND _text "set(_pexamo_${_what}_patterns [==[${_patterns}]==])
set(_pexamo_${_what}_regexes [==[${_regexes}]==])
")
  endforeach()
  string(APPEND _text "include([==[${CMAKE_CURRENT_FUNCTION_LIST_DIR}/PexamoTestEntries.cmake]==])\n")
  file(WRITE "${_script}" "${_text}")
  list(REMOVE_AT _includes ${_at})
  list(INSERT _includes ${_at} "${_script}")
  set_property(DIRECTORY PROPERTY TEST_INCLUDE_FILES "${_includes}")
endfunction()

# _pexamo_add_entries(<entry> <binary> <shards> <command> <environment> <names>):
# CTest entries that run <command>: <entry> itself for one shard, else
# <entry>_<i>of<n>, each with GoogleTest's shard variables; <names> receives
# them.
function(_pexamo_add_entries entry binary shards command environment names)
  set(_names)
  # The guard names the entry when it ran no test.
  if(shards EQUAL 1)
    add_test(NAME ${entry} COMMAND ${command})
    set(_environment ${environment} PEXAMO_TEST_ENTRY=${entry})
    set_tests_properties(${entry} PROPERTIES ENVIRONMENT "${_environment}")
    list(APPEND _names ${entry})
  else()
    math(EXPR _last "${shards} - 1")
    foreach(_index RANGE ${_last})
      math(EXPR _number "${_index} + 1")
      set(_name "${entry}_${_number}of${shards}")
      add_test(NAME ${_name} COMMAND ${command})
      set(_environment ${environment} GTEST_TOTAL_SHARDS=${shards} GTEST_SHARD_INDEX=${_index}
        PEXAMO_TEST_ENTRY=${_name})
      set_tests_properties(${_name} PROPERTIES ENVIRONMENT "${_environment}")
      list(APPEND _names ${_name})
    endforeach()
  endif()
  # What the binary's own entries run, before parts are taken out of it.
  if(entry STREQUAL binary)
    set_property(GLOBAL PROPERTY PEXAMO_TEST_OWN_ENTRIES_${binary} ${_names})
  endif()
  set(${names} ${_names} PARENT_SCOPE)
endfunction()

# pexamo_add_test_part(<entry> <binary> FILTER <gtest filter> [SHARDS n]
#                      [RUN_SERIAL] [LABELS ...] [TIMEOUT s] [ENVIRONMENT VAR=value ...]
#                      [RESOURCE_LOCK name] [COST n])
# Runs the tests of a SINGLE_PROCESS binary that match FILTER as entries of
# their own, and leaves them out of the binary's own entries: tests that need
# a resource or a quiet machine that the rest do not. RUN_SERIAL: nothing
# else of the suite runs beside them (tests whose limits are on how soon
# something happens, which the rest of the suite's load would measure too).
# ENVIRONMENT is set besides the filter. A part costs COST (default 100, as
# the binary it comes from), so that it starts among the long entries, not
# after every short one.
function(pexamo_add_test_part entry binary)
  cmake_parse_arguments(ARG "RUN_SERIAL" "FILTER;TIMEOUT;SHARDS;RESOURCE_LOCK;COST"
                        "LABELS;ENVIRONMENT" ${ARGN})
  _pexamo_check_filter(${binary} "${ARG_FILTER}" "the FILTER of ${entry}")
  if(NOT ARG_COST)
    set(ARG_COST 100)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(NOT ARG_SHARDS)
    set(ARG_SHARDS 1)
  endif()
  # The binary's own entries leave out every part taken from them: one
  # negative filter lists them all.
  get_property(_own GLOBAL PROPERTY PEXAMO_TEST_OWN_ENTRIES_${binary})
  get_property(_taken GLOBAL PROPERTY PEXAMO_TEST_PARTS_${binary})
  if(_taken)
    set(_taken "${_taken}:${ARG_FILTER}")
  else()
    set(_taken "${ARG_FILTER}")
  endif()
  set_property(GLOBAL PROPERTY PEXAMO_TEST_PARTS_${binary} "${_taken}")
  foreach(_test IN LISTS _own)
    get_test_property(${_test} ENVIRONMENT _environment)
    if(NOT _environment)
      set(_environment)
    endif()
    list(FILTER _environment EXCLUDE REGEX "^GTEST_FILTER=")
    list(APPEND _environment "GTEST_FILTER=-${_taken}")
    set_tests_properties(${_test} PROPERTIES ENVIRONMENT "${_environment}")
  endforeach()
  # The part runs through the binary's guard, with the part's own limit.
  # A part that holds a lock says which, so that its tests can check that
  # they run where they must.
  set(_environment ${ARG_ENVIRONMENT} "GTEST_FILTER=${ARG_FILTER}"
    PEXAMO_TEST_TIMEOUT=${ARG_TIMEOUT})
  if(ARG_RESOURCE_LOCK)
    list(APPEND _environment PEXAMO_TEST_RESOURCE_LOCK=${ARG_RESOURCE_LOCK})
  endif()
  _pexamo_add_entries(${entry} ${binary} ${ARG_SHARDS} ${binary} "${_environment}" _entries)
  set_tests_properties(${_entries} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}"
    COST ${ARG_COST} SKIP_RETURN_CODE ${PEXAMO_TEST_SKIP_CODE})
  if(ARG_RUN_SERIAL)
    set_tests_properties(${_entries} PROPERTIES RUN_SERIAL TRUE)
  endif()
  if(ARG_RESOURCE_LOCK)
    set_tests_properties(${_entries} PROPERTIES RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
endfunction()

# pexamo_add_serial_tests(<entry> <binary> FILTER <gtest filter> [LABELS ...] [TIMEOUT s]
#                         [ENVIRONMENT VAR=value ...]): a part that runs alone
# (pexamo_add_test_part ... RUN_SERIAL).
function(pexamo_add_serial_tests entry binary)
  pexamo_add_test_part(${entry} ${binary} RUN_SERIAL ${ARGN})
endfunction()

# _pexamo_test_names(<out> <binary>): the tests that the binary's sources
# declare, as GoogleTest names them (Suite.Name; a parameterised test
# Prefix/Suite.Name/0 for each instantiation of its suite among the
# sources).
function(_pexamo_test_names out binary)
  get_target_property(_sources ${binary} SOURCES)
  get_target_property(_dir ${binary} SOURCE_DIR)
  set(_space "[ \t\r\n]*")
  set(_word "[A-Za-z0-9_]+")
  set(_pair "\\(${_space}(${_word})${_space},${_space}(${_word})")
  set(_names)
  set(_parameterised)
  set(_instances)
  foreach(_source IN LISTS _sources)
    cmake_path(ABSOLUTE_PATH _source BASE_DIRECTORY "${_dir}" OUTPUT_VARIABLE _path)
    if(NOT _path MATCHES "\\.(cc|cpp|cxx|h|hpp|inc)$" OR NOT EXISTS "${_path}")
      continue()
    endif()
    file(READ "${_path}" _text)
    string(REGEX MATCHALL "[^A-Za-z0-9_]TEST(_F)?${_pair}" _found "${_text}")
    foreach(_match IN LISTS _found)
      string(REGEX REPLACE ".*${_pair}" "\\1.\\2" _test "${_match}")
      list(APPEND _names "${_test}")
    endforeach()
    string(REGEX MATCHALL "[^A-Za-z0-9_]TEST_P${_pair}" _found "${_text}")
    foreach(_match IN LISTS _found)
      string(REGEX REPLACE ".*${_pair}" "\\1.\\2" _test "${_match}")
      list(APPEND _parameterised "${_test}")
    endforeach()
    string(REGEX MATCHALL "INSTANTIATE_TEST_SUITE_P${_pair}" _found "${_text}")
    foreach(_match IN LISTS _found)
      string(REGEX REPLACE ".*${_pair}" "\\1/\\2" _instance "${_match}")
      list(APPEND _instances "${_instance}")
    endforeach()
  endforeach()
  foreach(_test IN LISTS _parameterised)
    string(REGEX REPLACE "\\..*" "" _suite "${_test}")
    string(REGEX REPLACE "^[^.]*\\." "" _case "${_test}")
    foreach(_instance IN LISTS _instances)
      if(_instance MATCHES "^(${_word})/${_suite}$")
        list(APPEND _names "${CMAKE_MATCH_1}/${_suite}.${_case}/0")
      endif()
    endforeach()
  endforeach()
  set(${out} "${_names}" PARENT_SCOPE)
endfunction()

# _pexamo_check_filter(<binary> <gtest filter> <what>): fails the configure
# when a positive pattern of the filter matches no test that the binary
# declares (a test renamed, a filter mistyped: its tests would silently lose
# their label, limit or entry). The check runs once the folder that called
# is read to its end, when every source of the binary is known.
function(_pexamo_check_filter binary filter what)
  cmake_language(EVAL CODE
    "cmake_language(DEFER CALL _pexamo_check_filter_now [[${binary}]] [[${filter}]] [[${what}]])")
endfunction()

function(_pexamo_check_filter_now binary filter what)
  _pexamo_test_names(_names ${binary})
  string(REGEX REPLACE "-.*" "" _positive "${filter}")
  string(REPLACE ":" ";" _patterns "${_positive}")
  foreach(_pattern IN LISTS _patterns)
    # The sources name each parameterised test once (/0): a pattern for
    # another of its cases is looked for as that one.
    string(REGEX REPLACE "/[0-9]+$" "/0" _first_case "${_pattern}")
    _pexamo_filter_regex(_regex "${_first_case}")
    _pexamo_any_matches(_found "${_regex}" ${_names})
    if(NOT _found)
      message(FATAL_ERROR "${what} of ${binary}: the pattern '${_pattern}' matches no test "
        "that the binary's sources declare")
    endif()
  endforeach()
endfunction()
