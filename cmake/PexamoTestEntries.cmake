# Read by ctest, once for each test binary whose tests are discovered
# (pexamo_add_test writes a small script that sets the variables below and
# includes this one): turns the list of tests that GoogleTest's discovery
# wrote after the link into the binary's CTest entries.
#
#   _pexamo_binary          the binary's target name
#   _pexamo_tests_file      the discovery's list (add_test and
#                           set_tests_properties, one line each)
#   _pexamo_group           TRUE: the tests of one suite share an entry
#   _pexamo_group_timeout   the limit of an entry that runs several tests
#   _pexamo_tsan_labels     the labels of a tsan test
#   _pexamo_long_limit      the limit of a long test (empty: the binary's own)
#   _pexamo_<what>_patterns, _pexamo_<what>_regexes
#                           for <what> tsan, long and own: the positive
#                           patterns of TSAN_TESTS, LONG_TESTS and
#                           OWN_PROCESS, and each as a regular expression
#
# Each test is matched by its name as GoogleTest gives it (the filter of its
# command: Prefix/Suite.Name/0 for a parameterised test, which the entry's own
# name spells with the parameter's value). A pattern of those filters that
# matches no discovered test (a test renamed, or compiled out in this build)
# fails every ctest run of the tree, naming the pattern.
#
# An entry for several tests is named "<Suite>.*" and runs them in one
# process, in the order the binary declares them (their names as its
# filter). Long tests and those OWN_PROCESS names keep an entry, and a
# process, each; so does a test alone in its suite. The tests labelled tsan
# and the others of a suite go in separate entries ("<Suite>.*[tsan]" for
# the first where a suite has both), so that a ThreadSanitizer run of that
# label runs exactly the tests that carry it.

include("${CMAKE_CURRENT_LIST_DIR}/PexamoTestMatch.cmake")

function(_pexamo_register add properties)
  string(REPLACE "<pexamo-semicolon>" ";" _code "${add}\n${properties}\n")
  cmake_language(EVAL CODE "${_code}")
endfunction()

# (A function: nothing of one binary's reading is left for the next.)
function(_pexamo_test_entries)
set(_whats tsan long own)
set(_options TSAN_TESTS LONG_TESTS OWN_PROCESS)
if(NOT EXISTS "${_pexamo_tests_file}")
  add_test(${_pexamo_binary}_NOT_BUILT ${_pexamo_binary}_NOT_BUILT)
  return()
endif()

file(READ "${_pexamo_tests_file}" _discovered)
# The discovery gives each test the skip pattern "[  SKIPPED ]", which CTest
# checks before the exit status, and a property set later only adds patterns
# to it. It is taken out: the guard's exit status (SKIP_RETURN_CODE) alone
# says a test skipped.
string(REPLACE [===[SKIP_REGULAR_EXPRESSION [==[\[  SKIPPED \]]==]]===] "" _discovered "${_discovered}")
if(_discovered MATCHES SKIP_REGULAR_EXPRESSION)
  message(FATAL_ERROR "${_pexamo_binary}: a skip pattern is left in ${_pexamo_tests_file}")
endif()
# One list element a line (a line's own semicolons kept aside).
string(REPLACE ";" "<pexamo-semicolon>" _discovered "${_discovered}")
string(REPLACE "\n" ";" _lines "${_discovered}")

# The tests in the order listed: each one's entry name, GoogleTest name and
# the two lines that register it.
set(_pexamo_names)
set(_pexamo_count 0)
foreach(_line IN LISTS _lines)
  if(_line MATCHES "^add_test\\(\\[=\\[(.*)\\]=\\]")
    set(_entry "${CMAKE_MATCH_1}")
    if(NOT _line MATCHES "--gtest_filter=([^] \t)]+)")
      message(FATAL_ERROR "${_pexamo_binary}: no filter in ${_line}")
    endif()
    set(_test_${_pexamo_count}_gtest "${CMAKE_MATCH_1}")
    set(_test_${_pexamo_count}_entry "${_entry}")
    set(_test_${_pexamo_count}_add "${_line}")
    list(APPEND _pexamo_names "${CMAKE_MATCH_1}")
    math(EXPR _pexamo_count "${_pexamo_count} + 1")
  elseif(_line MATCHES "^set_tests_properties\\(")
    math(EXPR _last "${_pexamo_count} - 1")
    set(_test_${_last}_properties "${_line}")
  endif()
endforeach()

foreach(_what _option IN ZIP_LISTS _whats _options)
  set(_regexes ${_pexamo_${_what}_regexes})
  foreach(_pattern IN LISTS _pexamo_${_what}_patterns)
    list(POP_FRONT _regexes _regex)
    _pexamo_any_matches(_found "${_regex}" ${_pexamo_names})
    if(NOT _found)
      message(FATAL_ERROR "${_pexamo_binary}: the pattern '${_pattern}' of ${_option} matches no test the binary has in this build")
    endif()
  endforeach()
  # A test is among those the option names when any of its patterns matches.
  string(JOIN "|" _pexamo_${_what}_regex ${_pexamo_${_what}_regexes})
endforeach()

# Each test alone, or its suite's group (in order of first appearance).
set(_pexamo_groups)
math(EXPR _last "${_pexamo_count} - 1")
if(_pexamo_count GREATER 0)
  foreach(_index RANGE ${_last})
    set(_gtest "${_test_${_index}_gtest}")
    set(_tsan FALSE)
    if(_pexamo_tsan_regex AND _gtest MATCHES "^(${_pexamo_tsan_regex})$")
      set(_tsan TRUE)
    endif()
    set(_long FALSE)
    if(_pexamo_long_regex AND _gtest MATCHES "^(${_pexamo_long_regex})$")
      set(_long TRUE)
    endif()
    set(_test_${_index}_tsan ${_tsan})
    set(_test_${_index}_long ${_long})
    set(_alone TRUE)
    if(_pexamo_group AND NOT _long)
      set(_alone FALSE)
      if(_pexamo_own_regex AND _gtest MATCHES "^(${_pexamo_own_regex})$")
        set(_alone TRUE)
      endif()
    endif()
    if(_alone)
      set(_key "alone${_index}")
    else()
      if(_gtest MATCHES "^([^.]*)\\.")
        set(_suite "${CMAKE_MATCH_1}")
      endif()
      string(MAKE_C_IDENTIFIER "${_suite}_${_tsan}" _key)
      set(_group_${_key}_suite "${_suite}")
      set(_group_${_key}_tsan ${_tsan})
      list(APPEND _suite_${_suite}_kinds ${_tsan})
    endif()
    if(NOT DEFINED _group_${_key}_members)
      list(APPEND _pexamo_groups ${_key})
      set(_group_${_key}_members)
    endif()
    list(APPEND _group_${_key}_members ${_index})
  endforeach()
endif()

foreach(_key IN LISTS _pexamo_groups)
  set(_limit)
  set(_members ${_group_${_key}_members})
  list(LENGTH _members _size)
  list(GET _members 0 _first)
  set(_add "${_test_${_first}_add}")
  set(_properties "${_test_${_first}_properties}")
  if(_size EQUAL 1)
    set(_entry "${_test_${_first}_entry}")
    _pexamo_register("${_add}" "${_properties}")
  else()
    set(_suite "${_group_${_key}_suite}")
    set(_entry "${_suite}.*")
    set(_kinds ${_suite_${_suite}_kinds})
    list(REMOVE_DUPLICATES _kinds)
    list(LENGTH _kinds _kind_count)
    if(_kind_count GREATER 1 AND _group_${_key}_tsan)
      set(_entry "${_suite}.*[tsan]")
    endif()
    set(_filter)
    foreach(_index IN LISTS _members)
      list(APPEND _filter "${_test_${_index}_gtest}")
    endforeach()
    string(REPLACE ";" ":" _filter "${_filter}")
    set(_old_entry "[=[${_test_${_first}_entry}]=]")
    string(REPLACE "${_old_entry}" "[=[${_entry}]=]" _add "${_add}")
    string(REPLACE "${_old_entry}" "[=[${_entry}]=]" _properties "${_properties}")
    string(REPLACE "[==[--gtest_filter=${_test_${_first}_gtest}]==]"
      "[==[--gtest_filter=${_filter}]==]" _add "${_add}")
    _pexamo_register("${_add}" "${_properties}")
    # The larger groups start first (CTest runs the costliest entries first
    # when it has no times of its own yet).
    set_tests_properties("${_entry}" PROPERTIES COST ${_size} TIMEOUT ${_pexamo_group_timeout})
    set(_limit ${_pexamo_group_timeout})
  endif()
  if(_test_${_first}_tsan)
    set_tests_properties("${_entry}" PROPERTIES LABELS "${_pexamo_tsan_labels}")
  endif()
  if(_test_${_first}_long)
    set_tests_properties("${_entry}" PROPERTIES COST 50)
    if(_pexamo_long_limit)
      set_tests_properties("${_entry}" PROPERTIES TIMEOUT ${_pexamo_long_limit})
      set(_limit ${_pexamo_long_limit})
    endif()
  endif()
  # What the guard reads, beside the ENVIRONMENT list the discovery set: the
  # entry's name (for what it says of the entry) and a limit of its own.
  set(_changes "PEXAMO_TEST_ENTRY=set:${_entry}")
  if(_limit)
    list(APPEND _changes "PEXAMO_TEST_TIMEOUT=set:${_limit}")
  endif()
  set_tests_properties("${_entry}" PROPERTIES ENVIRONMENT_MODIFICATION "${_changes}")
endforeach()
endfunction()

_pexamo_test_entries()
