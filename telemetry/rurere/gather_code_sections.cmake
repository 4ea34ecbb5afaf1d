# Moves every section of the SDK's archive that holds the SDK's own code
# into one section, so that the linker defines its bounds and a stack trace
# can tell the SDK's frames from the app's although both live in one
# executable. The compiler does not put all of a library's code into .text:
# cold functions and the cold parts split off hot ones go to .text.unlikely
# (".text.unlikely." with clang), static initialisers to .text.startup,
# others to .text.hot, .text.exit, or .text.<name> with one section per
# function. Sections in COMDAT groups are left alone: they hold inline and
# template code that the linker may take from any user's object, so their
# bytes are not the SDK's alone (they are told by their symbol names).
#
#   cmake -DARCHIVE=<lib.a> -DSECTION=<name> -DREADELF=<readelf>
#         -DOBJCOPY=<objcopy> -P gather_code_sections.cmake
cmake_minimum_required(VERSION 3.25)

foreach(variable ARCHIVE SECTION READELF OBJCOPY)
  if(NOT ${variable})
    message(FATAL_ERROR "gather_code_sections: ${variable} is not set")
  endif()
endforeach()

execute_process(COMMAND "${READELF}" -S -W "${ARCHIVE}"
  OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gather_code_sections: ${READELF} failed on ${ARCHIVE}")
endif()

# "  [ 5] .text.unlikely  PROGBITS  <addr> <offset> <size> <es>  AX  0 0 1"
# A debug build has a group for every inline function: the listing is long,
# so the code sections outside groups (flags with X and without G) are
# picked out with one expression over the whole text.
set(columns "PROGBITS +[0-9a-f]+ +[0-9a-f]+ +[0-9a-f]+ +[0-9a-f]+")
string(REGEX MATCHALL "\\.text[^ \n]* +${columns} +[A-FH-Za-z]*X[A-FH-Za-z]* "
  matches "${listing}")
set(code_sections "")
foreach(match IN LISTS matches)
  string(REGEX REPLACE " .*" "" name "${match}")
  list(APPEND code_sections "${name}")
endforeach()
list(REMOVE_DUPLICATES code_sections)
# objcopy renames by name in every member: a name that some member uses
# for a group stays as it is everywhere.
foreach(name IN LISTS code_sections)
  string(REPLACE "." "\\." pattern "${name}")
  if(listing MATCHES " ${pattern} +${columns} +[A-Za-z]*G")
    list(REMOVE_ITEM code_sections "${name}")
  endif()
endforeach()
if(NOT ".text" IN_LIST code_sections)
  message(FATAL_ERROR "gather_code_sections: no .text section found in ${ARCHIVE}")
endif()

set(arguments "")
foreach(name IN LISTS code_sections)
  list(APPEND arguments --rename-section "${name}=${SECTION}")
endforeach()
execute_process(COMMAND "${OBJCOPY}" ${arguments} "${ARCHIVE}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gather_code_sections: ${OBJCOPY} failed on ${ARCHIVE}")
endif()
