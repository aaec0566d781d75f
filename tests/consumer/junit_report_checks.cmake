# Reads back the JUnit report of a CTest run of the file-drop suite's nine
# tests, as a CI service's JUnit reader would count it:
#
#   cmake -D REPORT=<file.xml> -D PREFIX=<test name prefix> -D XMLLINT=<xmllint>
#         -D JUNIT_XSD=<junit-10.xsd> -P junit_report_checks.cmake
#
# checks that the five active cases passed, that the four ignored ones are
# skipped (a <skipped/> element) with their reason in their output, and that
# the report is what the JUnit schema describes once CTest's own additions
# are taken out. .ci/run runs it on the example consumer's report, and the
# CTest view test on this tree's.
cmake_minimum_required(VERSION 3.25)

foreach(input IN ITEMS REPORT PREFIX XMLLINT JUNIT_XSD)
  if(NOT DEFINED ${input})
    message(FATAL_ERROR "junit_report_checks.cmake needs -D ${input}=...")
  endif()
endforeach()
if(NOT XMLLINT)
  message(FATAL_ERROR "xmllint is needed to read the report (Debian package libxml2-utils)")
endif()
if(NOT EXISTS "${REPORT}")
  message(FATAL_ERROR "there is no JUnit report at ${REPORT}")
endif()

set(active_cases
  psyche_download_appends_both_pending_when_both_exist
  psyche_download_appends_pending_commune
  scan_emits_file_drop_event
  signoff_listener_exits_zero
  stale_signoff_md_does_not_kill_fresh_live_start)
# Each ignored case with its reason, as the suite prints it.
set(ignored_cases
  wrapper_consume_happy_path
  wrapper_kind_validation_rejects_rogue_kind
  wrapper_path_validation_rejects_non_claude_dir
  wrapper_retains_on_exit_nonzero)
set(reason_wrapper_consume_happy_path
  "HARNESS GAP: requires WrapperState test-double + stub claude bin; tuple contract locked by Plan 02 file_drop_handler_tests (unit)")
set(reason_wrapper_kind_validation_rejects_rogue_kind
  "kind whitelist canonically covered by Plan 02 file_drop_handler_tests::H")
set(reason_wrapper_path_validation_rejects_non_claude_dir
  "path containment canonically covered by Plan 02 file_drop_handler_tests::G")
set(reason_wrapper_retains_on_exit_nonzero
  "HARNESS GAP: requires WrapperState test-double + stub claude bin; retain decision locked by Plan 02 unit tests")

set(errors "")
macro(fail message)
  string(APPEND errors "\n- ${message}")
endmacro()

function(xpath out expression)
  execute_process(COMMAND "${XMLLINT}" --xpath "${expression}" "${REPORT}"
    RESULT_VARIABLE status OUTPUT_VARIABLE value ERROR_VARIABLE error)
  if(NOT status EQUAL 0)
    set(value "(xmllint: ${error})")
  endif()
  string(STRIP "${value}" value)
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

xpath(testcases "count(//testcase)")
xpath(failures "string(/testsuite/@failures)")
xpath(skipped "string(/testsuite/@skipped)")
xpath(skipped_elements "count(//testcase/skipped)")
if(NOT testcases EQUAL 9 OR NOT failures EQUAL 0 OR NOT skipped EQUAL 4 OR NOT skipped_elements EQUAL 4)
  fail("the report has ${testcases} test cases, ${failures} failures, ${skipped} counted skipped and ${skipped_elements} <skipped/>, expected 9, 0, 4 and 4")
endif()
foreach(case IN LISTS active_cases)
  set(testcase "//testcase[@name='${PREFIX}${case}']")
  xpath(found "count(${testcase})")
  xpath(not_passed "count(${testcase}/*[self::skipped or self::failure or self::error])")
  if(NOT found EQUAL 1 OR NOT not_passed EQUAL 0)
    fail("the report does not show ${PREFIX}${case} once, passed")
  endif()
endforeach()
foreach(case IN LISTS ignored_cases)
  set(testcase "//testcase[@name='${PREFIX}${case}']")
  xpath(found "count(${testcase}/skipped)")
  xpath(output "string(${testcase}/system-out)")
  if(NOT found EQUAL 1)
    fail("the report does not show ${PREFIX}${case} skipped")
  endif()
  string(FIND "${output}" "test ${case} ... ignored, ${reason_${case}}\n" at)
  if(at EQUAL -1)
    fail("the output of ${PREFIX}${case} in the report does not give its reason: ${output}")
  endif()
endforeach()

# CTest (3.25 at least) adds attributes the schema does not know (status on
# test cases, disabled on the suite) and leaves out the required errors
# count; the rest of the report must be what the schema describes.
file(READ "${REPORT}" xml)
string(REGEX REPLACE "[ \t\n]+(status|disabled)=\"[^\"]*\"" "" xml "${xml}")
if(NOT xml MATCHES "<testsuite[^>]* errors=")
  string(REPLACE "<testsuite " "<testsuite errors=\"0\" " xml "${xml}")
endif()
file(WRITE "${REPORT}.schema.xml" "${xml}")
execute_process(COMMAND "${XMLLINT}" --noout --schema "${JUNIT_XSD}" "${REPORT}.schema.xml"
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
file(REMOVE "${REPORT}.schema.xml")
if(NOT status EQUAL 0)
  fail("the report, without CTest's own attributes, does not validate against ${JUNIT_XSD}:\n${output}")
endif()

if(NOT errors STREQUAL "")
  message(FATAL_ERROR "The JUnit report ${REPORT} is not as a JUnit reader should see it:${errors}")
endif()
message(STATUS "The JUnit report shows 5 passed and 4 skipped with their reasons")
