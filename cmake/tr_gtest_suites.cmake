# Run after a test program is linked (cmake -P): lists its GoogleTest suites
# and writes one ctest entry per suite, named after the suite, that runs
# `<program> --gtest_filter=<suite>.*`. A process per suite instead of per
# test case: each start of a sanitized program costs a noticeable fraction
# of a second, and a suite's cases share their fixtures' set-up anyway.
#
# Inputs: EXE, WORKDIR, OUT (the file ctest includes), TIMEOUT, LABELS
# (comma-separated), RESOURCE_LOCK (empty for none), COSTS (a file of
# "Suite seconds" lines: each listed suite gets that COST, so ctest starts
# it early), PACED (a file of suite names: each listed suite also gets the
# label "paced").

execute_process(COMMAND "${EXE}" --gtest_list_tests
                WORKING_DIRECTORY "${WORKDIR}"
                TIMEOUT 60
                RESULT_VARIABLE rc
                OUTPUT_VARIABLE out
                ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  file(REMOVE "${OUT}")
  message(FATAL_ERROR "Listing the tests of ${EXE} failed (${rc}):\n${out}\n${err}")
endif()

string(REPLACE ";" "\\;" out "${out}")
string(REPLACE "\n" ";" lines "${out}")
set(suites)
set(cases 0)
foreach(line IN LISTS lines)
  # Suite lines start in column one and end with '.', perhaps followed by a
  # "# TypeParam = ..." note; case lines are indented.
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    list(APPEND suites "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^  [^ ]")
    math(EXPR cases "${cases} + 1")
  endif()
endforeach()

string(REPLACE "," ";" labels "${LABELS}")
set(costs "")
if(COSTS)
  file(STRINGS "${COSTS}" costs REGEX "^[^#]")
endif()
set(paced "")
if(PACED)
  file(STRINGS "${PACED}" paced REGEX "^[^#]")
endif()
set(script "# Generated from `${EXE} --gtest_list_tests`: ${cases} cases in these suites.\n")
foreach(suite IN LISTS suites)
  string(APPEND script
    "add_test([==[${suite}]==] [==[${EXE}]==] [==[--gtest_filter=${suite}.*]==])\n"
    "set_tests_properties([==[${suite}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKDIR}]==]"
    " TIMEOUT ${TIMEOUT}")
  set(suite_labels ${labels})
  list(FIND paced "${suite}" at)
  if(at GREATER -1)
    list(APPEND suite_labels paced)
  endif()
  if(suite_labels)
    string(APPEND script " LABELS [==[${suite_labels}]==]")
  endif()
  if(RESOURCE_LOCK)
    string(APPEND script " RESOURCE_LOCK [==[${RESOURCE_LOCK}]==]")
  endif()
  foreach(entry IN LISTS costs)
    if(entry MATCHES "^([^ ]+) ([0-9]+)$" AND CMAKE_MATCH_1 STREQUAL suite)
      string(APPEND script " COST ${CMAKE_MATCH_2}")
      break()
    endif()
  endforeach()
  string(APPEND script ")\n")
endforeach()
if(NOT suites)
  string(APPEND script "add_test([==[${EXE}_HAS_NO_TESTS]==] [==[${EXE}_HAS_NO_TESTS]==])\n")
endif()
file(WRITE "${OUT}" "${script}")
