# Read both by the configure (cmake/PexamoTesting.cmake) and by ctest
# (cmake/PexamoTestEntries.cmake).

# _pexamo_any_matches(<out> <regex> <name>...): TRUE when a name matches the
# whole of the regular expression.
function(_pexamo_any_matches out regex)
  foreach(_name IN LISTS ARGN)
    if(_name MATCHES "^(${regex})$")
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} FALSE PARENT_SCOPE)
endfunction()
