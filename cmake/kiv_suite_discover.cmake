# The build step of kiv_add_suite(), run after the suite is linked:
#
#   cmake -D KIVSUITE_SUITE=<suite executable> -D KIVSUITE_CASES_FILE=<output> -P kiv_suite_discover.cmake
#
# asks the suite for its cases (--list), which of them are ignored
# (--list --ignored) and why (a terse run of the ignored case alone runs
# nothing and ends with "test: NAME, ignore_message: REASON"), and writes
# them to KIVSUITE_CASES_FILE for CTest. Any surprise fails the build with
# the suite's output: a suite that cannot list its cases cannot pass either.
#
# Case names and reasons never go through a CMake list: a semicolon in one
# would split it.
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/kiv_suite_tests.cmake")

foreach(input IN ITEMS KIVSUITE_SUITE KIVSUITE_CASES_FILE)
  if(NOT DEFINED ${input} OR "${${input}}" STREQUAL "")
    message(FATAL_ERROR "kiv_suite_discover.cmake needs -D ${input}=...")
  endif()
endforeach()

# A file left by an earlier build would have CTest run cases that the suite
# may no longer have; without one, CTest reports the suite as not built.
file(REMOVE "${KIVSUITE_CASES_FILE}")

# Fails the build when a run of the suite did not end with status 0.
function(check_run what status stdout stderr)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR
      "Could not list the cases of ${KIVSUITE_SUITE} for CTest: ${what} ended with: ${status}\n"
      "stdout:\n${stdout}\nstderr:\n${stderr}")
  endif()
endfunction()

function(fail_on_output what output)
  message(FATAL_ERROR
    "Could not list the cases of ${KIVSUITE_SUITE} for CTest: ${what}\n"
    "Its output:\n${output}")
endfunction()

execute_process(COMMAND "${KIVSUITE_SUITE}" --list
  RESULT_VARIABLE status OUTPUT_VARIABLE listing ERROR_VARIABLE stderr TIMEOUT 60)
check_run("`--list`" "${status}" "${listing}" "${stderr}")
execute_process(COMMAND "${KIVSUITE_SUITE}" --list --ignored
  RESULT_VARIABLE status OUTPUT_VARIABLE ignored_listing ERROR_VARIABLE stderr TIMEOUT 60)
check_run("`--list --ignored`" "${status}" "${ignored_listing}" "${stderr}")
# Each name line of a listing, with its newline on both sides, so that
# one name never matches inside another.
set(ignored_lines "\n${ignored_listing}")

_kivsuite_bracket(suite_literal "${KIVSUITE_SUITE}")
set(content "# Written when ${KIVSUITE_SUITE} was built, from its --list.\n")
string(APPEND content "set(_kivsuite_suite_exe ${suite_literal})\n")

set(rest "${listing}")
set(count 0)
while(TRUE)
  string(FIND "${rest}" "\n" end)
  if(end EQUAL -1)
    fail_on_output("its --list has no blank line before the count." "${listing}")
  endif()
  string(SUBSTRING "${rest}" 0 ${end} line)
  math(EXPR end "${end} + 1")
  string(SUBSTRING "${rest}" ${end} -1 rest)
  if(line STREQUAL "")
    break()
  endif()
  string(LENGTH "${line}" length)
  math(EXPR name_length "${length} - 6")
  if(name_length LESS 1)
    fail_on_output("its --list has the line \"${line}\", which is not \"NAME: test\"." "${listing}")
  endif()
  string(SUBSTRING "${line}" ${name_length} -1 kind)
  string(SUBSTRING "${line}" 0 ${name_length} name)
  if(NOT kind STREQUAL ": test")
    fail_on_output("its --list has the line \"${line}\", which is not \"NAME: test\"." "${listing}")
  endif()

  string(FIND "${ignored_lines}" "\n${line}\n" ignored_at)
  set(ignored FALSE)
  set(ignore_message "")
  if(NOT ignored_at EQUAL -1)
    set(ignored TRUE)
    execute_process(COMMAND "${KIVSUITE_SUITE}" -q --exact "${name}"
      RESULT_VARIABLE status OUTPUT_VARIABLE ignored_run ERROR_VARIABLE stderr TIMEOUT 60)
    check_run("`-q --exact ${name}`" "${status}" "${ignored_run}" "${stderr}")
    set(marker "\ntest: ${name}, ignore_message: ")
    string(FIND "\n${ignored_run}" "${marker}" at)
    if(NOT at EQUAL -1)
      string(LENGTH "${marker}" marker_length)
      math(EXPR at "${at} + ${marker_length} - 1")
      string(SUBSTRING "${ignored_run}" ${at} -1 ignore_message)
      string(FIND "${ignore_message}" "\n" message_end)
      string(SUBSTRING "${ignore_message}" 0 ${message_end} ignore_message)
    endif()
  endif()

  _kivsuite_bracket(name_literal "${name}")
  _kivsuite_bracket(message_literal "${ignore_message}")
  string(APPEND content "_kivsuite_case(${name_literal} ${ignored} ${message_literal})\n")
  math(EXPR count "${count} + 1")
endwhile()

if(NOT rest MATCHES "^([0-9]+) tests, [0-9]+ benchmarks\n?$")
  fail_on_output("its --list does not end with \"N tests, N benchmarks\"." "${listing}")
endif()
if(NOT CMAKE_MATCH_1 EQUAL count)
  fail_on_output("its --list names ${count} cases but counts ${CMAKE_MATCH_1}." "${listing}")
endif()
if(count EQUAL 0)
  fail_on_output("it has no case." "${listing}")
endif()

# Written whole and then moved, so that CTest never reads half a file.
file(WRITE "${KIVSUITE_CASES_FILE}.tmp" "${content}")
file(RENAME "${KIVSUITE_CASES_FILE}.tmp" "${KIVSUITE_CASES_FILE}")
