# The CMake side of kiv_add_suite() without a build: the time-scale
# arithmetic, the quoting of generated code, and the discovery step against
# fake suites (shell scripts) that list odd names or misbehave.
#
#   cmake -D WORK_DIR=<empty scratch directory> -P kiv_add_suite_test.cmake
cmake_minimum_required(VERSION 3.25)
set(cmake_dir "${CMAKE_CURRENT_LIST_DIR}/../../cmake")
include("${cmake_dir}/kiv_suite_tests.cmake")
if(NOT WORK_DIR)
  message(FATAL_ERROR "kiv_add_suite_test.cmake needs -D WORK_DIR=...")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

set(errors "")
macro(fail message)
  string(APPEND errors "\n- ${message}")
endmacro()

# ceil(15 × scale) + 60, or "" for what KIV_SUITE_TIME_SCALE must not hold
# (the suite refuses a scale above 1000000).
foreach(row IN ITEMS
    "1=75" "2=90" "1.5=83" "2.5=98" "1.01=76" "001.5=83" "10.000=210"
    "1.000000001=76" "1.0000000001=76" "1.00000000000=75" "100000=1500060"
    "1000000=15000060" "1000000.0=15000060"
    "0.5=" "0=" "1.=" ".5=" "-1=" "1e3=" "abc=" "=" "1,5=" "1000000.5=" "1000001=" "1000000000=")
  string(FIND "${row}" "=" at)
  string(SUBSTRING "${row}" 0 ${at} scale)
  math(EXPR at "${at} + 1")
  string(SUBSTRING "${row}" ${at} -1 expected)
  _kivsuite_scaled_timeout(timeout "${scale}")
  if(NOT timeout STREQUAL expected)
    fail("the timeout for a time scale of '${scale}' is '${timeout}', expected '${expected}'")
  endif()
endforeach()

# Values that would end a bracket argument early, or lose a newline, or
# split as a list, come back unchanged from the generated code.
string(ASCII 1 control)
foreach(value IN ITEMS "plain" "]]" "]=]" "a]==]b]=]c]]" "\nleading newline" "a;b" "\"q\" \\ $ {x} @y@"
                       "${control}" "")
  _kivsuite_bracket(literal "${value}")
  cmake_language(EVAL CODE "set(round_trip ${literal})")
  if(NOT round_trip STREQUAL value)
    fail("the bracket literal '${literal}' reads back as '${round_trip}', not '${value}'")
  endif()
endforeach()

# A fake suite: a shell script answering the three runs of the discovery
# step from the text given for each; anything else exits 101.
function(make_fake_suite path list ignored_list exact_name exact_output)
  string(REPLACE "'" "'\\''" list "${list}")
  string(REPLACE "'" "'\\''" ignored_list "${ignored_list}")
  string(REPLACE "'" "'\\''" exact_name "${exact_name}")
  string(REPLACE "'" "'\\''" exact_output "${exact_output}")
  file(WRITE "${path}" "#!/bin/sh
if [ \"$*\" = '--list' ]; then printf '%s' '${list}'; exit 0; fi
if [ \"$*\" = '--list --ignored' ]; then printf '%s' '${ignored_list}'; exit 0; fi
if [ \"$1 $2\" = '-q --exact' ] && [ \"$3\" = '${exact_name}' ]; then printf '%s' '${exact_output}'; exit 0; fi
echo \"fake suite: unexpected arguments: $*\" >&2
exit 101
")
  file(CHMOD "${path}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
endfunction()

function(discover suite cases_file)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -D "KIVSUITE_SUITE=${suite}" -D "KIVSUITE_CASES_FILE=${cases_file}"
            -P "${cmake_dir}/kiv_suite_discover.cmake"
    RESULT_VARIABLE status
    OUTPUT_VARIABLE output
    ERROR_VARIABLE output)
  set(discover_status "${status}" PARENT_SCOPE)
  set(discover_output "${output}" PARENT_SCOPE)
endfunction()

# Odd names and reasons reach CTest's calls whole.
set(odd_name "odd;name [x] ]] \"q\"")
set(odd_reason "why; \"quoted\" ]=] \\ ends")
set(suite "${WORK_DIR}/odd suite")
make_fake_suite("${suite}"
  "plain: test\n${odd_name}: test\nplain_too: test\n\n3 tests, 0 benchmarks\n"
  "${odd_name}: test\n\n1 tests, 0 benchmarks\n"
  "${odd_name}"
  "\nrunning 1 test\ni\ntest result: ok. 0 passed; 0 failed; 1 ignored\n\ntest: ${odd_name}, ignore_message: ${odd_reason}\n\n")
set(cases_file "${WORK_DIR}/odd_cases.cmake")
discover("${suite}" "${cases_file}")
if(NOT discover_status EQUAL 0)
  fail("the discovery step failed on odd names:\n${discover_output}")
else()
  set(seen "")
  function(_kivsuite_case case ignored ignore_message)
    set(seen "${seen}[${case}|${ignored}|${ignore_message}]" PARENT_SCOPE)
  endfunction()
  include("${cases_file}")
  set(expected "[plain|FALSE|][${odd_name}|TRUE|${odd_reason}][plain_too|FALSE|]")
  if(NOT seen STREQUAL expected)
    fail("the cases file gives\n  ${seen}\nexpected\n  ${expected}")
  endif()
  if(NOT _kivsuite_suite_exe STREQUAL suite)
    fail("the cases file names the suite '${_kivsuite_suite_exe}', not '${suite}'")
  endif()
endif()

# A suite that cannot list its cases fails the build, shows what it said,
# and leaves no cases file from an earlier build for CTest to run.
set(good_list "a: test\n\n1 tests, 0 benchmarks\n")
foreach(row IN ITEMS
    "refused|exits 101|-|-|fake suite: unexpected arguments: --list"
    "garbage|a: test\nhello\n\n2 tests, 0 benchmarks\n|-|-|the line \"hello\""
    "no_count|a: test\n|-|-|no blank line"
    "bad_count|a: test\n\nmany tests\n|-|-|does not end with"
    "wrong_total|a: test\nb: test\n\n3 tests, 0 benchmarks\n|\n0 tests, 0 benchmarks\n|-|names 2 cases but counts 3"
    "empty|\n0 tests, 0 benchmarks\n|\n0 tests, 0 benchmarks\n|-|has no case"
    "ignored_fails|${good_list}|${good_list}|-|`-q --exact a` ended with: 101")
  string(REPLACE "|" ";" row "${row}")
  list(GET row 0 label)
  list(GET row 1 list)
  list(GET row 2 ignored_list)
  list(GET row 3 exact_name)
  list(GET row 4 expected_message)
  if(list STREQUAL "exits 101")
    set(list "")
    set(suite "${WORK_DIR}/${label}")
    file(WRITE "${suite}" "#!/bin/sh\necho 'fake suite: unexpected arguments: '\"$*\" >&2\nexit 101\n")
    file(CHMOD "${suite}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  else()
    set(suite "${WORK_DIR}/${label}")
    make_fake_suite("${suite}" "${list}" "${ignored_list}" "${exact_name}" "")
  endif()
  set(cases_file "${WORK_DIR}/${label}_cases.cmake")
  file(WRITE "${cases_file}" "# left by an earlier build\n")
  discover("${suite}" "${cases_file}")
  if(discover_status EQUAL 0)
    fail("${label}: the discovery step succeeded")
  endif()
  # CMake wraps the lines of an error message.
  string(REGEX REPLACE "[ \n]+" " " flowed_output "${discover_output}")
  string(FIND "${flowed_output}" "${expected_message}" at)
  if(at EQUAL -1)
    fail("${label}: the discovery step's output lacks '${expected_message}':\n${discover_output}")
  endif()
  if(EXISTS "${cases_file}")
    fail("${label}: the cases file of an earlier build is still there")
  endif()
endforeach()

if(NOT errors STREQUAL "")
  message(FATAL_ERROR "kiv_add_suite's CMake side is not as expected:${errors}")
endif()
