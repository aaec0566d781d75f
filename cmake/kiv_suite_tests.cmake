# Helpers of kiv_add_suite() that run in three places: in CMake when the
# suite is configured, in the build step that lists its cases, and in CTest,
# which includes this file from the suite's TEST_INCLUDE_FILES entry. Only
# script commands, then, and nothing kept in variables between calls: CTest
# includes every suite's entry into one scope.

# `value` as a CMake bracket argument whose closing bracket `value` does not
# contain, not even across its end: "x]" before "]]" closes early. The
# newline after the opening bracket is dropped by CMake, so a value that
# starts with a newline keeps it.
function(_kivsuite_bracket out value)
  set(equals "")
  set(closing_test "${value}]")
  while(closing_test MATCHES "]${equals}]")
    string(APPEND equals "=")
  endwhile()
  set(${out} "[${equals}[\n${value}]${equals}]" PARENT_SCOPE)
endfunction()

# The CTest TIMEOUT in whole seconds for a suite whose tool limits are scaled
# by `scale` (what KIV_SUITE_TIME_SCALE holds: a decimal from 1 to 1000000,
# as the suite reads it), or "" when `scale` is not such a number. Above the longest tool limit of any case
# (the listeners' 15 s in src/cases/file_drop_integration.cpp) by a margin
# for the sandbox, the spool reads and a loaded machine.
function(_kivsuite_scaled_timeout out scale)
  set(${out} "" PARENT_SCOPE)
  if(NOT scale MATCHES "^0*([0-9]+)(\\.([0-9]+))?$")
    return()
  endif()
  set(whole "${CMAKE_MATCH_1}")
  set(fraction "${CMAKE_MATCH_3}")
  string(LENGTH "${whole}" whole_digits)
  if(whole_digits GREATER 7 OR whole LESS 1 OR whole GREATER 1000000)
    return()
  endif()
  # Nine decimals fit 64-bit arithmetic; any further non-zero digit can only
  # raise the product, so it rounds the kept ones up.
  string(SUBSTRING "${fraction}000000000" 0 9 kept)
  string(LENGTH "${fraction}" fraction_digits)
  if(fraction_digits GREATER 9)
    string(SUBSTRING "${fraction}" 9 -1 dropped)
    if(dropped MATCHES "[1-9]")
      math(EXPR kept "${kept} + 1")
    endif()
  endif()
  if(whole EQUAL 1000000 AND kept GREATER 0)
    return()
  endif()
  set(longest_limit 15)
  set(margin 60)
  math(EXPR timeout
    "${longest_limit} * ${whole} + (${longest_limit} * ${kept} + 999999999) / 1000000000 + ${margin}")
  set(${out} "${timeout}" PARENT_SCOPE)
endfunction()

# Called by CTest. Adds one test per case that the build step found in
# `cases_base`.cmake (or `cases_base`-<config>.cmake with a multi-config
# generator); a suite that was never built gets one failing test instead.
function(_kivsuite_add_case_tests suite_name cases_base multi_config test_prefix labels timeout time_scale)
  if(multi_config)
    set(cases_file "${cases_base}-${CTEST_CONFIGURATION_TYPE}.cmake")
  else()
    set(cases_file "${cases_base}.cmake")
  endif()
  if(NOT EXISTS "${cases_file}")
    add_test("${suite_name}_NOT_BUILT" "${suite_name}_NOT_BUILT")
    set_tests_properties("${suite_name}_NOT_BUILT" PROPERTIES LABELS "${labels}")
    return()
  endif()

  set(environment "")
  if(NOT time_scale STREQUAL "")
    set(environment "KIV_SUITE_TIME_SCALE=${time_scale}")
  endif()
  if(timeout STREQUAL "")
    # No scale given to kiv_add_suite: the suite sees CTest's own
    # environment, so its time limits follow whatever scale that holds.
    set(scale "${time_scale}")
    if(scale STREQUAL "" AND DEFINED ENV{KIV_SUITE_TIME_SCALE})
      set(scale "$ENV{KIV_SUITE_TIME_SCALE}")
    endif()
    if(NOT scale STREQUAL "")
      _kivsuite_scaled_timeout(timeout "${scale}")
    endif()
    if(timeout STREQUAL "")
      _kivsuite_scaled_timeout(timeout 1)
    endif()
  endif()

  # Sets _kivsuite_suite_exe, then calls _kivsuite_case once per case; the
  # calls read this function's variables.
  include("${cases_file}")
endfunction()

function(_kivsuite_case case ignored ignore_message)
  set(test "${test_prefix}${case}")
  add_test("${test}" "${_kivsuite_suite_exe}" --exact "${case}")
  set(case_labels "${labels}")
  if(ignored)
    list(APPEND case_labels ignored)
    # Run, not DISABLED: the suite runs nothing for an ignored case alone
    # and prints it with its reason, and CTest counts the test as skipped,
    # which its JUnit report shows as <skipped/> with that output. A
    # disabled test goes into the report with no <skipped/>, so JUnit
    # readers count it as passed. No semicolon in the expression: CTest
    # would split it in two.
    set_tests_properties("${test}" PROPERTIES
      SKIP_REGULAR_EXPRESSION "\ntest result: ok\\. 0 passed. 0 failed. 1 ignored. ")
    # The reason goes in a measurement, not a label: `ctest -L REGEX` matches
    # labels anywhere, and a reason that mentions a label would drag its
    # test into that selection. CTest shows a measurement (--show-only=json-v1,
    # CDash) as the property holds it, so an escaped semicolon keeps its
    # backslash; unescaped, it would split the reason in two measurements.
    if(NOT ignore_message STREQUAL "")
      string(REPLACE ";" "\\;" ignore_message "${ignore_message}")
      set_tests_properties("${test}" PROPERTIES MEASUREMENT "ignore_message=${ignore_message}")
    endif()
  endif()
  set_tests_properties("${test}" PROPERTIES LABELS "${case_labels}" TIMEOUT "${timeout}")
  if(NOT environment STREQUAL "")
    set_tests_properties("${test}" PROPERTIES ENVIRONMENT "${environment}")
  endif()
endfunction()
