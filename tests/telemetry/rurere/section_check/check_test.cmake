# Links small programs with the SDK's section check, with the real compiler
# and linker: a program that uses the SDK's code range but whose SDK code
# was left in .text (as link-time optimisation leaves it) must not link, and
# say why; one whose SDK code was gathered into the section links and finds
# it; one that uses none of the SDK's code links without it.
#
#   cmake -DCXX=<compiler> -DOBJCOPY=<objcopy> -DAR=<ar> -DCHECK=<sdk_code_section.ld>
#         -DSOURCES=<this folder> -DWORK=<scratch folder> -P check_test.cmake
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(status "${status}" PARENT_SCOPE)
  set(out "${out}" PARENT_SCOPE)
endfunction()

function(must)
  run(${ARGN})
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed: ${ARGN}\n${out}")
  endif()
endfunction()

foreach(name sdk_code_stand_in uses_range uses_nothing)
  must("${CXX}" -O1 -c "${SOURCES}/${name}.cpp" -o "${WORK}/${name}.o")
endforeach()
# The archive's step: the SDK's code renamed into its section.
must("${OBJCOPY}" --rename-section .text=rurere_text "${WORK}/sdk_code_stand_in.o"
     "${WORK}/gathered.o")

# Code left in .text: the link stops with the check's message.
run("${CXX}" "${WORK}/uses_range.o" "${WORK}/sdk_code_stand_in.o" "${CHECK}"
    -o "${WORK}/lost")
if(status EQUAL 0)
  message(FATAL_ERROR "a program without the SDK's code section linked")
endif()
if(NOT out MATCHES "rurere: this program has no SDK code section 'rurere_text'")
  message(FATAL_ERROR "the link failed without naming the missing section:\n${out}")
endif()

# Gathered: it links, and the program sees a non-empty range.
must("${CXX}" "${WORK}/uses_range.o" "${WORK}/gathered.o" "${CHECK}" -o "${WORK}/gathered")
must("${WORK}/gathered")

# A program that takes nothing from the SDK's archive needs no section.
must("${CMAKE_COMMAND}" -E rm -f "${WORK}/libsdk.a")
must("${AR}" rc "${WORK}/libsdk.a" "${WORK}/sdk_code_stand_in.o")
must("${CXX}" "${WORK}/uses_nothing.o" "${WORK}/libsdk.a" "${CHECK}" -o "${WORK}/unused")

file(REMOVE_RECURSE "${WORK}")
