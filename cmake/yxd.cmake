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

# yxd_test(<name> [DEPS <libs...>]): one GoogleTest binary from every .cpp
# below the calling folder, registered test by test with CTest.
function(yxd_test name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB _common CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/common/*.cpp)
  add_executable(test_${name} ${_srcs} ${_common})
  target_include_directories(test_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(test_${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(test_${name} PRIVATE
    YXD_TEST_SRCDIR="${CMAKE_SOURCE_DIR}" YXD_TEST_BINDIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 120
    PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1")
endfunction()

# yxd_bench(<name> SOURCES <files...> [DEPS <libs...>])
function(yxd_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(bench_${name} ${A_SOURCES})
  target_link_libraries(bench_${name} PRIVATE ${A_DEPS} benchmark::benchmark)
endfunction()
