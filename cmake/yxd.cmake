# Helpers shared by the library, test and benchmark folders.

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
  if(A_TAG)
    target_compile_definitions(${name} PRIVATE LOG_TAG="${A_TAG}")
  endif()
  target_link_libraries(${name} PUBLIC ${A_DEPS} ${A_SYSLIBS})
  if(A_HOOKS)
    target_link_options(${name} INTERFACE "LINKER:--undefined=${A_HOOKS}")
  endif()
endfunction()

# yxd_test(<name> [DEPS <libs...>] [THREADED <files...>])
# One GoogleTest binary from every .cpp below the calling folder, registered
# test by test with CTest. THREADED names the test files (relative to the
# folder) whose tests start threads (directly, or through the code they
# test): the ThreadSanitizer build (YXD_TSAN) makes its binary of these files
# only, with every test labelled "threads", and makes none for a folder
# without them. Tests of the suite netns_child are steps that another test
# runs inside a network namespace of its own; they are not registered.
function(yxd_test name)
  cmake_parse_arguments(A "" "" "DEPS;THREADED" ${ARGN})
  if(YXD_TSAN)
    if(NOT A_THREADED)
      return()
    endif()
    list(TRANSFORM A_THREADED PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE _srcs)
    # The list of tests is read when CTest runs, under the address layout
    # test.sh gives the sanitizer (see there), not right after the link.
    set(_mode PRE_TEST)
    set(_props LABELS threads ENVIRONMENT
        "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${CMAKE_SOURCE_DIR}/tests/tsan.supp")
  else()
    file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    set(_mode POST_BUILD)
    set(_props ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1")
  endif()
  file(GLOB _common CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/common/*.cpp)
  add_executable(test_${name} ${_srcs} ${_common})
  target_include_directories(test_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(test_${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(test_${name} PRIVATE
    YXD_TEST_SRCDIR="${CMAKE_SOURCE_DIR}" YXD_TEST_BINDIR="${CMAKE_BINARY_DIR}")
  # The test framework's headers are parsed once per binary.
  target_precompile_headers(test_${name} PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  set_property(GLOBAL APPEND PROPERTY YXD_TEST_TARGETS test_${name})
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 120 DISCOVERY_MODE ${_mode}
    TEST_FILTER "-netns_child.*" PROPERTIES ${_props})
endfunction()

# yxd_bench(<name> SOURCES <files...> [DEPS <libs...>])
function(yxd_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(bench_${name} ${A_SOURCES})
  target_link_libraries(bench_${name} PRIVATE ${A_DEPS} benchmark::benchmark)
  # bench_common.h, and the loopback helpers of tests/common it uses.
  target_include_directories(bench_${name} PRIVATE ${CMAKE_SOURCE_DIR}/bench ${CMAKE_SOURCE_DIR}/tests)
endfunction()
