# Helpers shared by the library, test and benchmark folders.
set(YXD_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})

# The version header (cmake/version.cmake holds the version), seen by every
# target as "yxd_version.h".
include(${CMAKE_CURRENT_LIST_DIR}/version.cmake)
string(REPLACE "." ";" _yxd_ver_parts "${YXD_VERSION}")
list(GET _yxd_ver_parts 0 _v0)
list(GET _yxd_ver_parts 1 _v1)
list(GET _yxd_ver_parts 2 _v2)
list(GET _yxd_ver_parts 3 _v3)
math(EXPR YXD_VERSION_NUM "(${_v0} << 24) | (${_v1} << 16) | (${_v2} << 8) | ${_v3}"
     OUTPUT_FORMAT HEXADECIMAL)
configure_file(${CMAKE_CURRENT_LIST_DIR}/yxd_version.h.in
               ${CMAKE_BINARY_DIR}/generated/yxd_version.h @ONLY)
include_directories(${CMAKE_BINARY_DIR}/generated)

# yxd_library(<name> TAG <log module tag> [DEPS <libs...>] [SYSLIBS <libs...>]
#             [HOOKS <function>])
# Builds every .cpp below the calling folder into one static library.
# DEPS name only libraries of lower layers (see CONTRIBUTING.md).
# HOOKS names the extern "C" function with which the library fills the hook
# tables of the layers below it; the file that defines it calls it before
# main. Every program that links the library keeps that file, even when it
# calls nothing of it directly.
function(yxd_library name)
  cmake_parse_arguments(A "" "TAG;HOOKS" "DEPS;SYSLIBS" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${_srcs})
  target_include_directories(${name} PUBLIC ${YXD_SRC_ROOT})
  # Flags for the libraries alone (the fuzz targets' coverage, CMakeLists.txt).
  target_compile_options(${name} PRIVATE ${YXD_LIBRARY_OPTIONS})
  if(A_TAG)
    target_compile_definitions(${name} PRIVATE LOG_TAG="${A_TAG}")
  endif()
  target_link_libraries(${name} PUBLIC ${A_DEPS} ${A_SYSLIBS})
  if(A_HOOKS)
    target_link_options(${name} INTERFACE "LINKER:--undefined=${A_HOOKS}")
  endif()
endfunction()

# yxd_test(<name> [DEPS <libs...>] [THREADED <files...>] [ALONE <patterns...>]
#          [LONG <patterns...>])
# One GoogleTest binary from every .cpp below the calling folder, registered
# with CTest as one entry per test suite (<name>.<suite>): a suite's cases
# share one process. ALONE names cases (gtest filter patterns, suite.case,
# with * and ?) that must have a process of their own, such as a case that
# changes what the rest of the process sees; each becomes the entry
# <name>.<suite>.<case>. LONG names the cases (the same patterns) that take
# far longer than a suite does, the longest first: each gets an entry of its
# own too, and they start before every other entry, so that a run on few
# processors does not end waiting for one of them. THREADED names the test
# files (relative to the folder) whose tests start threads (directly, or
# through the code they test): the ThreadSanitizer build (YXD_TSAN) makes its
# binary of these files only, with every entry labelled "threads", and makes
# none for a folder without them. Tests of the suite netns_child are steps that another test
# runs inside a network namespace of its own; they are not registered.
# Each entry writes GoogleTest's XML report into <build>/test-xml.
function(yxd_test name)
  cmake_parse_arguments(A "" "" "DEPS;THREADED;ALONE;LONG" ${ARGN})
  if(YXD_TSAN)
    if(NOT A_THREADED)
      return()
    endif()
    list(TRANSFORM A_THREADED PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE _srcs)
    # The list of tests is read when CTest runs, under the address layout
    # test.sh gives the sanitizer (see there), not right after the link.
    set(_pre_test TRUE)
    set(_labels threads)
    set(_env "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${CMAKE_SOURCE_DIR}/tests/tsan.supp")
  else()
    file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    set(_pre_test FALSE)
    set(_labels "")
    set(_env "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/lsan.supp;UBSAN_OPTIONS=print_stacktrace=1")
  endif()
  set(_paths ${CMAKE_CURRENT_BINARY_DIR}/test_${name}_paths.cpp)
  _yxd_test_batches(_units ${_srcs})
  add_executable(test_${name} ${_srcs} ${_units} ${_paths})
  target_include_directories(test_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(test_${name} PRIVATE ${A_DEPS} yxd_test_common
                        GTest::gtest GTest::gtest_main GTest::gmock)
  set_property(GLOBAL APPEND PROPERTY YXD_TEST_TARGETS test_${name})
  _yxd_test_paths(${name} ${_paths})
  yxd_test_path(${name} YXD_TEST_SRCDIR ${CMAKE_SOURCE_DIR})
  yxd_test_path(${name} YXD_TEST_BINDIR ${CMAKE_BINARY_DIR})
  _yxd_test_pch(test_${name})

  # Registration: yxd_test_list.cmake reads the binary's list of tests and
  # writes the CTest entries, after the link or (ThreadSanitizer) when CTest
  # starts; CTest reads them through the folder's TEST_INCLUDE_FILES.
  set(_cfg ${CMAKE_CURRENT_BINARY_DIR}/test_${name}_list_config.cmake)
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/test_${name}_tests.cmake)
  set(_inc ${CMAKE_CURRENT_BINARY_DIR}/test_${name}_include.cmake)
  file(GENERATE OUTPUT ${_cfg} CONTENT
"set(EXE [==[$<TARGET_FILE:test_${name}>]==])
set(NAME [==[${name}]==])
set(OUT [==[${_out}]==])
set(XML_DIR [==[${CMAKE_BINARY_DIR}/test-xml]==])
set(WORK_DIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(ALONE [==[${A_ALONE}]==])
set(LONG [==[${A_LONG}]==])
set(EXCLUDE netns_child)
set(ENV [==[${_env}]==])
set(LABELS [==[${_labels}]==])
")
  if(NOT _pre_test)
    add_custom_command(TARGET test_${name} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -D CONFIG=${_cfg} -P ${YXD_CMAKE_DIR}/yxd_test_list.cmake VERBATIM)
  endif()
  # A list older than the binary, the script or its settings (ALONE, LONG)
  # is made anew when CTest starts.
  file(GENERATE OUTPUT ${_inc} CONTENT
"if(EXISTS [==[$<TARGET_FILE:test_${name}>]==] AND (NOT EXISTS [==[${_out}]==]
   OR [==[$<TARGET_FILE:test_${name}>]==] IS_NEWER_THAN [==[${_out}]==]
   OR [==[${_cfg}]==] IS_NEWER_THAN [==[${_out}]==]
   OR [==[${YXD_CMAKE_DIR}/yxd_test_list.cmake]==] IS_NEWER_THAN [==[${_out}]==]))
  set(CONFIG [==[${_cfg}]==])
  include([==[${YXD_CMAKE_DIR}/yxd_test_list.cmake]==])
endif()
if(EXISTS [==[${_out}]==])
  include([==[${_out}]==])
else()
  add_test(test_${name}_NOT_BUILT test_${name}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_inc})
endfunction()

# Test files are compiled in batches: the files of one area of a test folder
# (its first-level subfolder, or the folder itself), in name order, YXD_TEST_BATCH
# at a time, are one compile unit that includes them one after the other. A
# test file's parsing, code generation and template instances are largely
# those of its neighbours; a batch pays for them once. File-local names
# (anonymous namespaces, static functions and variables, macros) are therefore
# shared by the files of a batch and must differ between the files of an area;
# a clash is a compile error that names both files. A file that must be
# compiled alone gets the source property SKIP_UNITY_BUILD_INCLUSION in the
# folder's CMakeLists.txt before yxd_test. YXD_TEST_BATCH=1 compiles every
# file alone.
set(YXD_TEST_BATCH 16 CACHE STRING "Test files compiled as one unit (1: each alone)")

# _yxd_test_batches(<out var> <files...>): sets <out var> to the compile
# units of the files: a generated batch file for each group of two or more,
# the file itself where it stays alone. The batch files include the test
# files by their path below tests/ (an include folder of every test binary),
# so that their bytes, like those of every object, are the same in every
# clone of the tree and the compiler cache serves them to all. The files
# themselves stay sources of the target, not compiled on their own.
function(_yxd_test_batches out)
  set(_units "")
  set(_groups "")
  foreach(_f IN LISTS ARGN)
    get_source_file_property(_skip ${_f} SKIP_UNITY_BUILD_INCLUSION)
    if(_skip OR YXD_TEST_BATCH LESS_EQUAL 1)
      list(APPEND _units ${_f})
      continue()
    endif()
    file(RELATIVE_PATH _rel ${CMAKE_CURRENT_SOURCE_DIR} ${_f})
    string(FIND "${_rel}" "/" _slash)
    set(_group _)
    if(_slash GREATER 0)
      string(SUBSTRING "${_rel}" 0 ${_slash} _group)
    endif()
    string(MAKE_C_IDENTIFIER "${_group}" _gid)
    if(NOT _gid IN_LIST _groups)
      list(APPEND _groups ${_gid})
      set(_files_${_gid} "")
    endif()
    list(APPEND _files_${_gid} ${_f})
  endforeach()
  foreach(_gid IN LISTS _groups)
    list(SORT _files_${_gid})
    list(LENGTH _files_${_gid} _n)
    set(_k 0)
    set(_i 0)
    while(_i LESS _n)
      math(EXPR _k "${_k} + 1")
      math(EXPR _end "${_i} + ${YXD_TEST_BATCH}")
      if(_end GREATER _n)
        set(_end ${_n})
      endif()
      math(EXPR _last "${_end} - 1")
      if(_last EQUAL _i)
        list(GET _files_${_gid} ${_i} _f)
        list(APPEND _units ${_f})
      else()
        set(_text "// Generated by yxd_test (cmake/yxd.cmake): test files compiled as one unit.\n")
        foreach(_j RANGE ${_i} ${_last})
          list(GET _files_${_gid} ${_j} _f)
          file(RELATIVE_PATH _inc ${CMAKE_SOURCE_DIR}/tests ${_f})
          string(APPEND _text "#include \"${_inc}\"\n")
        endforeach()
        # Written only when its text changes, so that a configure run
        # rebuilds nothing.
        set(_unit ${CMAKE_CURRENT_BINARY_DIR}/batches/${_gid}_${_k}.cpp)
        file(CONFIGURE OUTPUT ${_unit} CONTENT "${_text}" @ONLY)
        list(APPEND _units ${_unit})
      endif()
      set(_i ${_end})
    endwhile()
  endforeach()
  # Batch files of an earlier configure that no longer exist go.
  file(GLOB _old ${CMAKE_CURRENT_BINARY_DIR}/batches/*.cpp)
  foreach(_f IN LISTS _old)
    if(NOT _f IN_LIST _units)
      file(REMOVE ${_f})
    endif()
  endforeach()
  # The files in a batch are compiled through it alone.
  foreach(_f IN LISTS ARGN)
    if(NOT _f IN_LIST _units)
      set_source_files_properties(${_f} PROPERTIES HEADER_FILE_ONLY ON)
    endif()
  endforeach()
  set(${out} ${_units} PARENT_SCOPE)
endfunction()

# yxd_test_path(<name> <macro> <path>)
# Gives the tests of test_<name> the path (generator expressions allowed,
# such as $<TARGET_FILE:...>) as the macro <macro>, a const char * that is
# read from a table generated into the build folder: the objects themselves
# hold no path of the tree, so that the compiler cache serves every clone.
function(yxd_test_path name macro path)
  if(NOT TARGET test_${name})
    return() # a ThreadSanitizer build without threaded tests in that folder
  endif()
  target_compile_definitions(test_${name} PRIVATE "${macro}=yxd_test_path(\"${macro}\")")
  set_property(TARGET test_${name} APPEND PROPERTY YXD_TEST_PATHS "{\"${macro}\", \"${path}\"},")
endfunction()

function(_yxd_test_paths name file)
  file(GENERATE OUTPUT ${file} CONTENT
"// Generated by yxd_test_path (cmake/yxd.cmake): the paths test_${name} uses.
#include <cstring>
namespace {
struct path_entry {
    const char *macro, *path;
};
const path_entry paths[] = {
    $<JOIN:$<TARGET_GENEX_EVAL:test_${name},$<TARGET_PROPERTY:test_${name},YXD_TEST_PATHS>>,
    >
};
} // namespace
extern \"C\" const char *yxd_test_path(const char *macro)
{
    for (const path_entry &e : paths)
        if (strcmp(e.macro, macro) == 0) return e.path;
    return \"\";
}
")
  target_compile_options(test_${name} PRIVATE -include ${CMAKE_SOURCE_DIR}/tests/common/test_path.h)
endfunction()

# The test framework's headers, parsed once per build folder. With clang the
# precompiled header is made from the system's gmock.h in a way that gives the
# same bytes in every clone (cmake/test_pch.sh), so that the compiler cache,
# which hashes it, serves the tests' objects to every clone; other compilers
# get CMake's own precompiled header per binary.
# yxd_test_targets() makes the target of the shared one, and the library of
# the helpers in tests/common that every test binary links; the top
# CMakeLists.txt calls it once, before the test folders.
function(yxd_test_targets)
  file(GLOB _common CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/common/*.cpp)
  list(REMOVE_ITEM _common ${CMAKE_SOURCE_DIR}/tests/common/test_regex.cpp)
  add_library(yxd_test_common STATIC ${_common})
  target_include_directories(yxd_test_common PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(yxd_test_common PRIVATE libpal GTest::gtest)
  # The tests' regular expressions (common/test_regex.h), over RE2: a test
  # folder whose tests use them names yxd_test_regex in its DEPS.
  add_library(yxd_test_regex STATIC ${CMAKE_SOURCE_DIR}/tests/common/test_regex.cpp)
  target_include_directories(yxd_test_regex PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(yxd_test_regex PRIVATE GTest::gtest PUBLIC re2)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_library(yxd_test_pch OBJECT ${YXD_CMAKE_DIR}/test_pch.cpp)
    target_link_libraries(yxd_test_pch PRIVATE GTest::gtest GTest::gmock)
    set_target_properties(yxd_test_pch PROPERTIES
      CXX_COMPILER_LAUNCHER "${YXD_CMAKE_DIR}/test_pch.sh;/usr/include/gmock/gmock.h")
    # A test's objects wait for the precompiled header: depending on the
    # object library alone would order them after its inputs only, not after
    # its object, so the objects depend on a target that holds the file.
    add_custom_target(yxd_test_pch_file DEPENDS $<TARGET_OBJECTS:yxd_test_pch>)
  endif()
endfunction()

function(_yxd_test_pch target)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_precompile_headers(${target} PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
    return()
  endif()
  add_dependencies(${target} yxd_test_pch_file)
  target_compile_options(${target} PRIVATE "SHELL:-include-pch $<TARGET_OBJECTS:yxd_test_pch>")
endfunction()

# yxd_bench(<name> SOURCES <files...> [DEPS <libs...>])
function(yxd_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(bench_${name} ${A_SOURCES})
  target_link_libraries(bench_${name} PRIVATE ${A_DEPS} benchmark::benchmark)
  # bench_common.h, and the loopback helpers of tests/common it uses.
  target_include_directories(bench_${name} PRIVATE ${CMAKE_SOURCE_DIR}/bench ${CMAKE_SOURCE_DIR}/tests)
  set_property(GLOBAL APPEND PROPERTY YXD_BENCH_TARGETS bench_${name})
endfunction()
