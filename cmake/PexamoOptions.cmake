# Compiler flags shared by every target of the project.

set(PEXAMO_SANITIZE "" CACHE STRING "Sanitizers to build with: empty, 'address;undefined' or 'thread'")

add_compile_options(
  -Wall -Wextra -Wpedantic -Werror
  -Wno-missing-field-initializers
  -fno-omit-frame-pointer
)

# __FILE__ (assertions, test failures, log locations) names a source by its
# place in the checkout, not on the disk: clones at other places then compile
# to the same objects, and the compiler cache hands them over. (A batch
# includes its files by their absolute path, so without this every batch that
# expands __FILE__ differed from one clone to another.)
add_compile_options("-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=")

# GCC 12 reports false -Wrestrict warnings inside libstdc++'s string
# concatenation at -O2 and above; they must not fail optimised builds.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-error=restrict)
  # GCC 12's mod/ref analysis (on at -O3) records a by-value parameter as
  # untouched even where a [[noreturn]] helper moves it into what it throws;
  # the caller's unwinding code then releases a stale copy, and the catcher
  # gets an error that is already freed (tests/build/thrown_error_test.cpp).
  # Failure paths throughout the tree take that form, so the analysis is off
  # in every GCC build.
  add_compile_options(-fno-ipa-modref)
endif()

if(PEXAMO_SANITIZE)
  string(REPLACE ";" "," _pexamo_san "${PEXAMO_SANITIZE}")
  add_compile_options(-fsanitize=${_pexamo_san} -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=${_pexamo_san})
  if("thread" IN_LIST PEXAMO_SANITIZE)
    # TSan does not understand std::atomic_thread_fence; GCC 12 warns about it.
    add_compile_options(-Wno-tsan)
    add_compile_definitions(PEXAMO_TSAN=1)
  endif()
  if("address" IN_LIST PEXAMO_SANITIZE)
    add_compile_definitions(PEXAMO_ASAN=1)
    # Executables link at a fixed address. UBSan's check data holds millions of
    # pointers; a position-independent executable relocates every one of them
    # at each start, which made listing a test binary's tests take seconds on
    # a busy machine and added a quarter to each binary's size.
    add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
  endif()
endif()

# With fuzzing on, every library reports coverage to libFuzzer; without it the
# fuzz targets would only see their own file and mutate blindly. The targets
# themselves link the fuzzer runtime (fuzz/CMakeLists.txt).
if(PEXAMO_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "PEXAMO_BUILD_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# How much debug information the build types that carry it (Debug,
# RelWithDebInfo) write: "full" (-g, CMake's own) or "lines" (-g1: line tables
# and the functions, inlined ones too, that stack traces and debuggers'
# backtraces name, without types and variables). GCC generates the same code
# either way. At -O2, full information costs about two fifths more compile
# time than none, line tables a tenth; CI builds its RelWithDebInfo tree with
# "lines".
set(PEXAMO_DEBUG_INFO "full" CACHE STRING "Debug information in Debug and RelWithDebInfo builds: full (-g) or lines (-g1)")
set_property(CACHE PEXAMO_DEBUG_INFO PROPERTY STRINGS full lines)
if(PEXAMO_DEBUG_INFO STREQUAL "lines")
  foreach(_lang C CXX)
    foreach(_config DEBUG RELWITHDEBINFO)
      string(REGEX REPLACE "(^| )-g( |$)" "\\1-g1\\2" CMAKE_${_lang}_FLAGS_${_config}
        "${CMAKE_${_lang}_FLAGS_${_config}}")
    endforeach()
  endforeach()
elseif(NOT PEXAMO_DEBUG_INFO STREQUAL "full")
  message(FATAL_ERROR "PEXAMO_DEBUG_INFO is '${PEXAMO_DEBUG_INFO}': full or lines")
endif()

# Executables export their symbols so that stack traces name functions.
set(CMAKE_ENABLE_EXPORTS ON)

# Linking is a large share of a build from nothing: every test binary carries
# the libraries' debug information, and the default linker takes several
# times as long as lld over it. PEXAMO_LINKER= (empty) keeps the default.
# lld cannot read the objects GCC writes for link-time optimisation (its
# GIMPLE bytecode needs GNU ld's or gold's plugin): with
# CMAKE_INTERPROCEDURAL_OPTIMIZATION on, GCC builds keep the default linker.
set(PEXAMO_LINKER "lld" CACHE STRING "Linker passed as -fuse-ld (empty: the compiler's default)")
if(PEXAMO_LINKER STREQUAL "lld" AND CMAKE_INTERPROCEDURAL_OPTIMIZATION
   AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  message(STATUS "Link-time optimisation with GCC: linking with the default linker, not lld")
elseif(PEXAMO_LINKER)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=${PEXAMO_LINKER}" PEXAMO_HAS_LINKER_${PEXAMO_LINKER})
  if(PEXAMO_HAS_LINKER_${PEXAMO_LINKER})
    # lld's own default build id is 8 bytes; reports and debug-image lists
    # name images by the 20-byte SHA-1 one, as the default linker writes it.
    add_link_options(-fuse-ld=${PEXAMO_LINKER} -Wl,--build-id=sha1)
  else()
    message(STATUS "Linker ${PEXAMO_LINKER} not usable; linking with the default")
  endif()
endif()

# Much of a source file's compile time goes to the inline and template code of
# the headers it shares with the other files of its target (the standard
# library, JSON, URLs, the platform layer). A target may therefore compile its
# files in batches, several to one translation unit (a unity build). Files of
# one batch share their anonymous namespace and their macros: a helper that
# several files need lives in one internal header of its library, a file
# undefines its own macros at its end, and a file that cannot join keeps
# SKIP_UNITY_BUILD_INCLUSION with its reason. Files with compile options of
# their own are compiled alone anyway.
option(PEXAMO_UNITY_LIBRARIES "Compile the product libraries in batches of several files (unity builds)" ON)
set(PEXAMO_UNITY_BATCH_SIZE 16 CACHE STRING "Largest number of source files a batch aims at in unity builds")

# pexamo_unity(<target>...): batch the targets' sources.
#
# A file's batch depends only on the file's own folder and name, never on where
# it falls among all the target's files: CMake's own batching cuts the sorted
# list every PEXAMO_UNITY_BATCH_SIZE files, so one file added or removed moved
# every later file into another batch, beside files it had never been compiled
# with. Here the files of one folder form one batch; a folder with n files,
# more than PEXAMO_UNITY_BATCH_SIZE, is cut into ceil(n / size) batches by a
# hash of each file's name (batches hold the size on average, a few files
# more or fewer each), so that a file added to it moves no other file unless
# the number of batches grows, and then only files that join the new batch.
# The batches are assigned once the folder
# that created the target is read to its end, after every source and source
# property (SKIP_UNITY_BUILD_INCLUSION) is known.
function(pexamo_unity)
  foreach(_target IN LISTS ARGN)
    set_target_properties(${_target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
    # GCC treats a file #included into the batch as a header and warns about
    # its classes that use its anonymous namespace, as if several translation
    # units could define them; here each is defined once.
    target_compile_options(${_target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
    # (A deferred call reads its arguments' variables when it runs: the name
    # goes in as text.)
    cmake_language(EVAL CODE "cmake_language(DEFER CALL _pexamo_unity_groups [[${_target}]])")
  endforeach()
endfunction()

function(_pexamo_unity_groups target)
  get_target_property(_sources ${target} SOURCES)
  get_target_property(_target_dir ${target} SOURCE_DIR)
  set(_folders)
  foreach(_source IN LISTS _sources)
    if(NOT _source MATCHES "\\.(c|cc|cpp|cxx)$" OR _source MATCHES "\\$<")
      continue()
    endif()
    # What CMake compiles alone in any case is left out of the counts.
    get_source_file_property(_skip ${_source} SKIP_UNITY_BUILD_INCLUSION)
    get_source_file_property(_options ${_source} COMPILE_OPTIONS)
    get_source_file_property(_definitions ${_source} COMPILE_DEFINITIONS)
    get_source_file_property(_flags ${_source} COMPILE_FLAGS)
    get_source_file_property(_includes ${_source} INCLUDE_DIRECTORIES)
    if(_skip OR _options OR _definitions OR _flags OR _includes)
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH _source BASE_DIRECTORY "${_target_dir}" NORMALIZE OUTPUT_VARIABLE _path)
    cmake_path(GET _path PARENT_PATH _folder)
    cmake_path(GET _path FILENAME _name)
    string(MD5 _key "${_folder}")
    list(APPEND _folders ${_key})
    list(APPEND _files_${_key} "${_source}")
    list(APPEND _names_${_key} "${_name}")
    set(_folder_${_key} "${_folder}")
  endforeach()
  list(REMOVE_DUPLICATES _folders)
  foreach(_key IN LISTS _folders)
    list(LENGTH _files_${_key} _count)
    math(EXPR _batches "(${_count} + ${PEXAMO_UNITY_BATCH_SIZE} - 1) / ${PEXAMO_UNITY_BATCH_SIZE}")
    # Generated sources (the QML cache) are named by their place in the build
    # tree, the same in every tree.
    cmake_path(IS_PREFIX CMAKE_BINARY_DIR "${_folder_${_key}}" NORMALIZE _generated)
    if(_generated)
      file(RELATIVE_PATH _label "${CMAKE_BINARY_DIR}" "${_folder_${_key}}")
      set(_label "generated/${_label}")
    else()
      file(RELATIVE_PATH _label "${CMAKE_SOURCE_DIR}" "${_folder_${_key}}")
    endif()
    string(MAKE_C_IDENTIFIER "${_label}" _label)
    foreach(_source _name IN ZIP_LISTS _files_${_key} _names_${_key})
      set(_group ${_label})
      if(_batches GREATER 1)
        # Each file goes to the batch that ranks highest for it (a hash of
        # its name and the batch's number): when the folder grows by a
        # batch, only the files that rank the new batch highest move to it,
        # and no file moves between the batches that were there before.
        math(EXPR _last "${_batches} - 1")
        set(_best "")
        foreach(_batch RANGE ${_last})
          string(MD5 _rank "${_name}/${_batch}")
          if(_best STREQUAL "" OR _rank STRGREATER _best)
            set(_best ${_rank})
            set(_bucket ${_batch})
          endif()
        endforeach()
        string(APPEND _group "_${_bucket}")
      endif()
      set_property(SOURCE ${_source} TARGET_DIRECTORY ${target} PROPERTY UNITY_GROUP ${_group})
    endforeach()
  endforeach()
endfunction()

# pexamo_unity_library(<target>...): the product libraries' one switch.
function(pexamo_unity_library)
  if(PEXAMO_UNITY_LIBRARIES)
    pexamo_unity(${ARGN})
  endif()
endfunction()
