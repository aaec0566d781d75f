# CTest's view of this tree's suites, from ctest runs on the build tree:
#  - `ctest -N -L file_drop` lists the nine cases of file_drop_integration
#    and nothing else;
#  - each test runs `file_drop_integration --exact <case>` with a TIMEOUT
#    above the longest tool limit, scaled by KIV_SUITE_TIME_SCALE in CTest's
#    environment; an ignored case carries its reason and a skip expression;
#  - the fake suite's tests have what kiv_add_suite's TEST_PREFIX, LABELS and
#    TIME_SCALE asked for;
#  - `ctest -L file_drop --output-junit` passes the five active cases, shows
#    the four others skipped, and writes a report that counts them so, each
#    with its reason, and that the JUnit schema accepts once CTest's own
#    additions are taken out (tests/consumer/junit_report_checks.cmake).
#
#   cmake -D CTEST=... -D CONFIG=... -D BUILD_DIR=... -D WORK_DIR=...
#         -D XMLLINT=... -D JUNIT_XSD=... -D JUNIT_CHECKS=... -P ctest_view_test.cmake
cmake_minimum_required(VERSION 3.25)

foreach(input IN ITEMS CTEST BUILD_DIR WORK_DIR JUNIT_XSD JUNIT_CHECKS)
  if("${${input}}" STREQUAL "")
    message(FATAL_ERROR "ctest_view_test.cmake needs -D ${input}=...")
  endif()
endforeach()
if(NOT XMLLINT)
  message(FATAL_ERROR "xmllint was not found when the tests were configured (Debian package libxml2-utils)")
endif()

set(active_cases
  psyche_download_appends_both_pending_when_both_exist
  psyche_download_appends_pending_commune
  scan_emits_file_drop_event
  signoff_listener_exits_zero
  stale_signoff_md_does_not_kill_fresh_live_start)
set(ignored_cases
  wrapper_consume_happy_path
  wrapper_kind_validation_rejects_rogue_kind
  wrapper_path_validation_rejects_non_claude_dir
  wrapper_retains_on_exit_nonzero)
# A reason with a semicolon: it must reach CTest whole.
set(reason_case wrapper_consume_happy_path)
set(reason_text "HARNESS GAP: requires WrapperState test-double + stub claude bin\\; tuple contract locked by Plan 02 file_drop_handler_tests (unit)")

set(errors "")
macro(fail message)
  string(APPEND errors "\n- ${message}")
endmacro()

# The nested ctest runs in a directory of its own whose CTestTestfile.cmake
# names the build tree: its Testing/ logs stay out of the build tree's, which
# the ctest running this test is writing.
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
file(WRITE "${WORK_DIR}/CTestTestfile.cmake" "subdirs([==[${BUILD_DIR}]==])\n")

# Runs ctest in WORK_DIR with `environment` (VAR=value or --unset=VAR) and
# the arguments that follow; sets ctest_status and ctest_output.
function(run_ctest environment)
  set(config_args "")
  if(NOT CONFIG STREQUAL "")
    set(config_args -C "${CONFIG}")
  endif()
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -E env "${environment}" "${CTEST}" ${config_args} ${ARGN}
    WORKING_DIRECTORY "${WORK_DIR}"
    RESULT_VARIABLE status
    OUTPUT_VARIABLE output
    ERROR_VARIABLE output)
  set(ctest_status "${status}" PARENT_SCOPE)
  set(ctest_output "${output}" PARENT_SCOPE)
endfunction()

# The position of property `name` among the properties of test number
# `test` in the json-v1 `json`, or -1.
function(property_index out json test name)
  set(${out} -1 PARENT_SCOPE)
  string(JSON count LENGTH "${json}" tests ${test} properties)
  if(count EQUAL 0)
    return()
  endif()
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    string(JSON property_name GET "${json}" tests ${test} properties ${i} name)
    if(property_name STREQUAL name)
      set(${out} ${i} PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

# The value of property `name` of test number `test`: "" when unset, a list
# for an array of strings.
function(test_property out json test name)
  set(${out} "" PARENT_SCOPE)
  property_index(i "${json}" ${test} ${name})
  if(i EQUAL -1)
    return()
  endif()
  string(JSON type TYPE "${json}" tests ${test} properties ${i} value)
  if(NOT type STREQUAL "ARRAY")
    string(JSON value GET "${json}" tests ${test} properties ${i} value)
    set(${out} "${value}" PARENT_SCOPE)
    return()
  endif()
  string(JSON length LENGTH "${json}" tests ${test} properties ${i} value)
  set(items "")
  if(length GREATER 0)
    math(EXPR last "${length} - 1")
    foreach(j RANGE ${last})
      string(JSON item GET "${json}" tests ${test} properties ${i} value ${j})
      list(APPEND items "${item}")
    endforeach()
  endif()
  set(${out} "${items}" PARENT_SCOPE)
endfunction()

# The value of the measurement ignore_message of test number `test`, or "".
function(ignore_message out json test)
  set(${out} "" PARENT_SCOPE)
  property_index(i "${json}" ${test} MEASUREMENT)
  if(i EQUAL -1)
    return()
  endif()
  string(JSON length LENGTH "${json}" tests ${test} properties ${i} value)
  if(length EQUAL 1)
    string(JSON measurement GET "${json}" tests ${test} properties ${i} value 0 measurement)
    string(JSON value GET "${json}" tests ${test} properties ${i} value 0 value)
    if(measurement STREQUAL "ignore_message")
      set(${out} "${value}" PARENT_SCOPE)
    endif()
  endif()
endfunction()

# Checks the tests of one suite in a json-v1 listing: `prefix` + each case,
# with `labels`, `timeout`, and `environment` (empty for none).
function(check_suite json prefix suite_file_name labels timeout environment)
  set(errors "")
  string(JSON count LENGTH "${json}" tests)
  math(EXPR last "${count} - 1")
  set(found "")
  foreach(index RANGE ${last})
    string(JSON name GET "${json}" tests ${index} name)
    string(LENGTH "${prefix}" prefix_length)
    string(SUBSTRING "${name}" 0 ${prefix_length} head)
    if(NOT head STREQUAL prefix)
      continue()
    endif()
    string(SUBSTRING "${name}" ${prefix_length} -1 case)
    list(APPEND found "${case}")

    set(expected_labels ${labels})
    set(expected_skip "")
    if(case IN_LIST ignored_cases)
      list(APPEND expected_labels ignored)
      set(expected_skip "\ntest result: ok\\. 0 passed. 0 failed. 1 ignored. ")
    elseif(NOT case IN_LIST active_cases)
      string(APPEND errors "\n- unexpected test '${name}'")
      continue()
    endif()

    string(JSON command_length LENGTH "${json}" tests ${index} command)
    set(command "")
    if(command_length EQUAL 3)
      string(JSON program GET "${json}" tests ${index} command 0)
      string(JSON option GET "${json}" tests ${index} command 1)
      string(JSON argument GET "${json}" tests ${index} command 2)
      get_filename_component(program_name "${program}" NAME)
      set(command "${program_name} ${option} ${argument}")
    endif()
    if(NOT command STREQUAL "${suite_file_name} --exact ${case}")
      string(APPEND errors "\n- '${name}' runs '${command}' (of ${command_length} words), not '${suite_file_name} --exact ${case}'")
    endif()

    # Run and skipped, never disabled: a disabled test counts as passed in
    # CTest's JUnit report.
    test_property(disabled "${json}" ${index} DISABLED)
    test_property(skip "${json}" ${index} SKIP_REGULAR_EXPRESSION)
    if(NOT disabled STREQUAL "" OR NOT skip STREQUAL expected_skip)
      string(APPEND errors "\n- '${name}' has DISABLED '${disabled}' and SKIP_REGULAR_EXPRESSION '${skip}', expected '' and '${expected_skip}'")
    endif()
    test_property(actual_labels "${json}" ${index} LABELS)
    list(SORT actual_labels)
    list(SORT expected_labels)
    if(NOT actual_labels STREQUAL expected_labels)
      string(APPEND errors "\n- '${name}' has the labels '${actual_labels}', expected '${expected_labels}'")
    endif()
    test_property(actual_timeout "${json}" ${index} TIMEOUT)
    string(REGEX REPLACE "\\.0*$" "" actual_timeout "${actual_timeout}")
    if(NOT actual_timeout STREQUAL timeout)
      string(APPEND errors "\n- '${name}' has TIMEOUT '${actual_timeout}', expected ${timeout}")
    endif()
    test_property(actual_environment "${json}" ${index} ENVIRONMENT)
    if(NOT actual_environment STREQUAL environment)
      string(APPEND errors "\n- '${name}' has ENVIRONMENT '${actual_environment}', expected '${environment}'")
    endif()

    ignore_message(reason "${json}" ${index})
    if(case IN_LIST ignored_cases AND reason STREQUAL "")
      string(APPEND errors "\n- '${name}' has no ignore_message")
    elseif(case IN_LIST active_cases AND NOT reason STREQUAL "")
      string(APPEND errors "\n- '${name}' has an ignore_message: ${reason}")
    elseif(case STREQUAL reason_case AND NOT reason STREQUAL reason_text)
      string(APPEND errors "\n- '${name}' has the ignore_message '${reason}', expected '${reason_text}'")
    endif()
  endforeach()

  list(SORT found)
  set(all_cases ${active_cases} ${ignored_cases})
  list(SORT all_cases)
  if(NOT found STREQUAL all_cases)
    string(APPEND errors "\n- the tests named '${prefix}*' are for the cases '${found}', expected '${all_cases}'")
  endif()
  set(suite_errors "${errors}" PARENT_SCOPE)
endfunction()

# The list of the build tree, without and with a time scale in CTest's
# environment.
run_ctest(--unset=KIV_SUITE_TIME_SCALE --show-only=json-v1)
if(NOT ctest_status EQUAL 0)
  message(FATAL_ERROR "ctest --show-only=json-v1 failed (${ctest_status}):\n${ctest_output}")
endif()
set(unscaled "${ctest_output}")
check_suite("${unscaled}" "file_drop_integration." file_drop_integration file_drop 75 "")
string(APPEND errors "${suite_errors}")
check_suite("${unscaled}" "fake suite." file_drop_integration_fake "kivsuite_fake_suite;two words" 98
            "KIV_SUITE_TIME_SCALE=2.5")
string(APPEND errors "${suite_errors}")

# ceil(15 × 1.01) + 60: the scale in CTest's environment reaches the suite,
# so it sets the TIMEOUT; the fake suite's own TIME_SCALE wins over it.
run_ctest(KIV_SUITE_TIME_SCALE=1.01 --show-only=json-v1)
check_suite("${ctest_output}" "file_drop_integration." file_drop_integration file_drop 76 "")
string(APPEND errors "${suite_errors}")
check_suite("${ctest_output}" "fake suite." file_drop_integration_fake "kivsuite_fake_suite;two words" 98
            "KIV_SUITE_TIME_SCALE=2.5")
string(APPEND errors "${suite_errors}")

# What a person reads from `ctest -N -L file_drop`.
run_ctest(--unset=KIV_SUITE_TIME_SCALE -N -L file_drop)
if(NOT ctest_output MATCHES "\nTotal Tests: 9\n")
  fail("ctest -N -L file_drop does not list nine tests:\n${ctest_output}")
endif()

# The run, with its JUnit report.
set(report "${WORK_DIR}/file_drop.xml")
run_ctest(--unset=KIV_SUITE_TIME_SCALE -L file_drop --output-junit "${report}")
if(NOT ctest_status EQUAL 0)
  fail("ctest -L file_drop failed (${ctest_status}):\n${ctest_output}")
endif()
if(NOT EXISTS "${report}")
  message(FATAL_ERROR "ctest -L file_drop --output-junit wrote no report${errors}")
endif()

# What a person reads on the console: the ignored cases skipped.
foreach(case IN LISTS ignored_cases)
  if(NOT ctest_output MATCHES "Test +#[0-9]+: file_drop_integration\\.${case} \\.+\\*\\*\\*Skipped ")
    fail("ctest -L file_drop does not show file_drop_integration.${case} skipped:\n${ctest_output}")
  endif()
endforeach()

# What a JUnit reader counts.
execute_process(COMMAND "${CMAKE_COMMAND}" -D "REPORT=${report}" -D "PREFIX=file_drop_integration."
                -D "XMLLINT=${XMLLINT}" -D "JUNIT_XSD=${JUNIT_XSD}" -P "${JUNIT_CHECKS}"
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  fail("${output}")
endif()

if(NOT errors STREQUAL "")
  message(FATAL_ERROR "CTest's view of the suites is not as expected:${errors}")
endif()
message(STATUS "CTest lists and runs the nine cases of file_drop_integration as expected")
