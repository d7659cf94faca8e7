# Included by ctest before it runs the tests, with TEST_EXECUTABLE, TEST_WORKING_DIR, TEST_PREFIX,
# TEST_TIMEOUT and CTEST_FILE set: lists the suites of one GoogleTest executable and writes one ctest
# row per suite into CTEST_FILE, which the caller then includes. Written again only when the
# executable, the caller or this file is newer than the list, or the last listing failed. Two ctest
# runs may list at once (scripts/test starts two): the list is written beside and renamed into place,
# so that neither can include the other's half-written list.
if(EXISTS "${CTEST_FILE}" AND NOT EXISTS "${CTEST_FILE}.failed" AND "${CTEST_FILE}" IS_NEWER_THAN "${TEST_EXECUTABLE}"
   AND "${CTEST_FILE}" IS_NEWER_THAN "${CMAKE_PARENT_LIST_FILE}"
   AND "${CTEST_FILE}" IS_NEWER_THAN "${CMAKE_CURRENT_LIST_FILE}")
  return()
endif()
execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
                WORKING_DIRECTORY "${TEST_WORKING_DIR}" TIMEOUT 120
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE result)
execute_process(COMMAND mktemp "${CTEST_FILE}.XXXXXX" OUTPUT_VARIABLE written OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)
if(NOT result EQUAL 0)
  # A row that fails with what the listing said, so that no executable's tests are left out unseen.
  file(WRITE "${CTEST_FILE}.failed" "${TEST_EXECUTABLE} --gtest_list_tests: ${result}\n${listing}${errors}")
  file(WRITE "${written}"
       "add_test([==[${TEST_PREFIX}list]==] /bin/sh -c [==[cat \"$0\"; exit 1]==] [==[${CTEST_FILE}.failed]==])\n")
  file(RENAME "${written}" "${CTEST_FILE}")
  return()
endif()
file(REMOVE "${CTEST_FILE}.failed")
# A suite's line starts in the first column ("Suite.", "Prefix/Suite.", "Typed/0.  # TypeParam = …");
# its tests' lines are indented. Brackets and semicolons of parameter comments never reach a list.
# Suites of a few tests share a row ("name.First+Second+…"), up to a row of 8 tests: starting the
# sanitized executable costs about what such a suite takes to run, and most suites are that small.
string(REGEX REPLACE "[][;]" "" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(script "")
set(row_suites "")
set(row_tests 0)
macro(flush_row)
  if(row_suites)
    list(JOIN row_suites "+" row_name)
    list(TRANSFORM row_suites APPEND ".*" OUTPUT_VARIABLE row_patterns)
    list(JOIN row_patterns ":" row_filter)
    string(APPEND script
           "add_test([==[${TEST_PREFIX}${row_name}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${row_filter}]==])\n"
           "set_tests_properties([==[${TEST_PREFIX}${row_name}]==] PROPERTIES"
           " WORKING_DIRECTORY [==[${TEST_WORKING_DIR}]==] TIMEOUT ${TEST_TIMEOUT})\n")
  endif()
  set(row_suites "")
  set(row_tests 0)
endmacro()
foreach(line IN LISTS lines)
  if(line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.( .*)?$")
    if(row_tests GREATER_EQUAL 8)
      flush_row()
    endif()
    list(APPEND row_suites "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^  ")
    math(EXPR row_tests "${row_tests} + 1")
  endif()
endforeach()
flush_row()
file(WRITE "${written}" "${script}")
file(RENAME "${written}" "${CTEST_FILE}")
