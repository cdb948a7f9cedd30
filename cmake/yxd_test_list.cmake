# Registers the tests of one GoogleTest binary with CTest, one entry per test
# suite (yxd_test in yxd.cmake runs this script after the link, or when CTest
# starts). Cases that must run in a process of their own get an entry each.
# Run as: cmake -D CONFIG=<file> -P yxd_test_list.cmake, the file setting:
#   EXE       the test binary
#   NAME      the entry prefix: entries are NAME.<suite> and NAME.<suite>.<case>
#   OUT       the CTest file written
#   XML_DIR   where each entry writes GoogleTest's XML report (the skip summary
#             of test.sh reads the reasons of skipped cases from there)
#   WORK_DIR  the working directory of the tests
#   ALONE     ;-list of gtest filter patterns (suite.case, * and ?) of cases
#             that run alone
#   LONG      ;-list of such patterns of cases that run long, the longest
#             first: each case runs alone, and they start before the rest
#   EXCLUDE   ;-list of suites that are not registered (steps other tests run)
#   ENV       ;-list of NAME=VALUE set for every entry
#   LABELS    ;-list of labels of every entry
cmake_minimum_required(VERSION 3.25)
if(CONFIG)
  include(${CONFIG})
endif()

execute_process(COMMAND ${EXE} --gtest_list_tests
                OUTPUT_VARIABLE _out ERROR_VARIABLE _err RESULT_VARIABLE _rc
                TIMEOUT 120)
if(NOT _rc EQUAL 0)
  file(WRITE ${OUT}.err "${_out}${_err}")
  message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${_rc}):\n${_out}${_err}")
endif()

# gtest's filter patterns as regular expressions (whole name).
function(_filter_re out)
  set(_res "")
  foreach(_p IN LISTS ARGN)
    string(REGEX REPLACE "([.+^$()|\\[\\]])" "\\\\\\1" _r "${_p}")
    string(REPLACE "*" ".*" _r "${_r}")
    string(REPLACE "?" "." _r "${_r}")
    list(APPEND _res "^${_r}$")
  endforeach()
  set(${out} "${_res}" PARENT_SCOPE)
endfunction()
_filter_re(_alone_re ${ALONE})
_filter_re(_long_re ${LONG})
list(LENGTH _long_re _long_count)

# The listing: "suite." lines, then "  case" lines; typed and value-
# parameterised names carry a "  # TypeParam = ..." comment, dropped here.
string(REPLACE ";" "\\;" _out "${_out}")
string(REPLACE "\n" ";" _lines "${_out}")
set(_suites "")
set(_suite "")
foreach(_l IN LISTS _lines)
  string(REGEX REPLACE " *#.*$" "" _l "${_l}")
  if(_l MATCHES "^([^ ]+)\\.$")
    set(_suite "${CMAKE_MATCH_1}")
    if(_suite IN_LIST EXCLUDE)
      set(_suite "")
    else()
      list(APPEND _suites "${_suite}")
      string(MAKE_C_IDENTIFIER "${_suite}" _id)
      set(_cases_${_id} "")
    endif()
  elseif(_suite AND _l MATCHES "^  ([^ ]+)$")
    list(APPEND _cases_${_id} "${CMAKE_MATCH_1}")
  endif()
endforeach()

set(_env_prop "")
if(ENV)
  set(_env_prop "ENVIRONMENT [==[${ENV}]==]")
endif()
set(_label_prop "")
if(LABELS)
  set(_label_prop "LABELS [==[${LABELS}]==]")
endif()

set(_text "# Written by yxd_test_list.cmake from ${EXE} --gtest_list_tests\n")
set(_entries 0)
set(_cases 0)
macro(_entry name filter count)
  # Larger entries start first: CTest runs tests of a higher COST earlier
  # (until it has timed them: then the longest of its last run go first).
  string(REPLACE "/" "_" _xml "${name}")
  string(APPEND _text
    "add_test([==[${name}]==] [==[${EXE}]==] [==[--gtest_filter=${filter}]==]"
    " [==[--gtest_output=xml:${XML_DIR}/${_xml}.xml]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${WORK_DIR}]==]"
    " COST ${count} ${_env_prop} ${_label_prop})\n")
  math(EXPR _entries "${_entries} + 1")
endmacro()

foreach(_suite IN LISTS _suites)
  string(MAKE_C_IDENTIFIER "${_suite}" _id)
  set(_shared "")
  set(_alone "")
  foreach(_case IN LISTS _cases_${_id})
    set(_is_alone FALSE)
    foreach(_re IN LISTS _alone_re)
      if("${_suite}.${_case}" MATCHES "${_re}")
        set(_is_alone TRUE)
      endif()
    endforeach()
    # A long case: alone, with a cost above any suite's, the first named
    # highest.
    set(_rank ${_long_count})
    foreach(_re IN LISTS _long_re)
      if("${_suite}.${_case}" MATCHES "${_re}")
        set(_is_alone TRUE)
        break()
      endif()
      math(EXPR _rank "${_rank} - 1")
    endforeach()
    if(_is_alone)
      list(APPEND _alone "${_suite}.${_case}")
      if(_rank GREATER 0)
        math(EXPR _cost_${_id}_${_case} "100000 + ${_rank}")
      endif()
    else()
      list(APPEND _shared "${_suite}.${_case}")
    endif()
    math(EXPR _cases "${_cases} + 1")
  endforeach()
  list(LENGTH _shared _n)
  if(_n GREATER 0)
    set(_filter "${_suite}.*")
    if(_alone)
      list(JOIN _alone ":" _minus)
      set(_filter "${_filter}-${_minus}")
    endif()
    _entry("${NAME}.${_suite}" "${_filter}" ${_n})
  endif()
  foreach(_full IN LISTS _alone)
    string(REGEX REPLACE "^[^.]*\\." "" _case "${_full}")
    set(_cost 1)
    if(DEFINED _cost_${_id}_${_case})
      set(_cost ${_cost_${_id}_${_case}})
    endif()
    _entry("${NAME}.${_full}" "${_full}" ${_cost})
  endforeach()
endforeach()
string(APPEND _text "# ${_entries} entries, ${_cases} cases\n")
file(WRITE ${OUT} "${_text}")
file(REMOVE ${OUT}.err)
