# Suite executables for a project that builds kiv, and for this tree.
#
#   kiv_add_suite(<name> {KIV_TARGET <target> | KIV_EXE <absolute path>}
#                 [TIME_SCALE <x>] [TIMEOUT <seconds>]
#                 [LABELS <label>...] [TEST_PREFIX <prefix>])
#
# builds the suite executable <name>, which judges the kiv built by the
# executable target <target> (and depends on it) or the one at <absolute
# path>, and registers each of its cases as a CTest test <prefix><case>
# (prefix "<name>." by default; TEST_PREFIX "" gives the case names alone)
# running `<name> --exact <case>`. An ignored case's test runs the suite,
# which runs nothing and prints the reason, and CTest reports it skipped
# (SKIP_REGULAR_EXPRESSION); it has the label "ignored" and its reason in
# the measurement "ignore_message" too. Each test has the labels given (default:
# file_drop) and a TIMEOUT above the longest tool limit of any case, scaled
# by KIV_SUITE_TIME_SCALE as CTest's environment holds it. TIME_SCALE sets
# KIV_SUITE_TIME_SCALE in the tests' environment and scales the TIMEOUT by
# it instead; TIMEOUT replaces the computed one.
#
#   kiv_add_suite_executable(<name> {KIV_TARGET <target> | KIV_EXE <absolute path>})
#
# builds the same executable without CTest tests.
#
# Functions are global in CMake but variables are not, and these functions
# are called from the including project's directories: they find this tree
# through CMAKE_CURRENT_FUNCTION_LIST_DIR, never through a variable.

include_guard(GLOBAL)
include("${CMAKE_CURRENT_LIST_DIR}/kiv_suite_tests.cmake")

# Configure-time checks of a path that will be baked into an executable. The
# path is written verbatim into the sandbox's settings.json, so a quote or a
# control character would corrupt that file.
function(_kivsuite_check_exe_path path what)
  if(NOT IS_ABSOLUTE "${path}")
    message(FATAL_ERROR "${what} must be an absolute path, got: '${path}'")
  endif()
  if(path MATCHES "\"")
    message(FATAL_ERROR "${what} must not contain a double quote, got: '${path}'")
  endif()
  string(ASCII 1 first_control)
  string(ASCII 31 last_control)
  string(ASCII 127 delete)
  string(REGEX MATCH "[${first_control}-${last_control}${delete}]" ctl "${path}")
  if(NOT ctl STREQUAL "")
    message(FATAL_ERROR "${what} must not contain a control character, got: '${path}'")
  endif()
endfunction()

# Appends `value` to the code in `var`, as one more argument of a call.
function(_kivsuite_append_argument var value)
  _kivsuite_bracket(literal "${value}")
  set(${var} "${${var}}\n  ${literal}" PARENT_SCOPE)
endfunction()

# Run at the end of the top-level directory, so that the kiv target may be
# defined after the suite that judges it.
function(_kivsuite_check_tool_target caller target)
  if(NOT TARGET "${target}")
    message(FATAL_ERROR "${caller}: KIV_TARGET ${target} is not a target")
  endif()
  get_target_property(type "${target}" TYPE)
  if(NOT type STREQUAL "EXECUTABLE")
    message(FATAL_ERROR "${caller}: KIV_TARGET ${target} is a ${type}, not an executable")
  endif()
endfunction()

# Sets `out` to a generator expression for kiv::tool_profile_dir() of a
# suite that judges the executable target `tool`: the top of the build tree,
# where a gcov profile goes beside each object file, when `tool` is built
# here for coverage (--coverage or -fprofile-arcs in its compile options or
# in the C or C++ flags of its configuration); else nothing. A confined kiv
# may write there, so that its profile is not lost.
function(_kivsuite_profile_dir out tool)
  set(flag "(^| )(--coverage|-coverage|-fprofile-arcs)( |$)")
  set(conditions "")
  foreach(language IN ITEMS C CXX)
    if("${CMAKE_${language}_FLAGS}" MATCHES "${flag}")
      list(APPEND conditions 1)
    endif()
  endforeach()
  get_property(multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
  if(multi_config)
    set(configs ${CMAKE_CONFIGURATION_TYPES})
  else()
    set(configs ${CMAKE_BUILD_TYPE})
  endif()
  foreach(config IN LISTS configs)
    string(TOUPPER "${config}" upper)
    foreach(language IN ITEMS C CXX)
      if("${CMAKE_${language}_FLAGS_${upper}}" MATCHES "${flag}")
        list(APPEND conditions "$<CONFIG:${config}>")
      endif()
    endforeach()
  endforeach()
  foreach(option IN ITEMS --coverage -coverage -fprofile-arcs)
    list(APPEND conditions "$<IN_LIST:${option},$<TARGET_PROPERTY:${tool},COMPILE_OPTIONS>>")
  endforeach()
  list(JOIN conditions "," any)
  string(REPLACE "$<" "$<1:$><" dir "${CMAKE_BINARY_DIR}")
  set(${out} "$<$<AND:$<NOT:$<BOOL:$<TARGET_PROPERTY:${tool},IMPORTED>>>,$<OR:${any}>>:${dir}>" PARENT_SCOPE)
endfunction()

# Gives `target` its definitions of kiv::tool_exe_path(): the file of
# the executable target `KIV_TARGET` or the path `KIV_EXE`, and of
# kiv::tool_profile_dir() (see _kivsuite_profile_dir; empty for KIV_EXE). Each executable
# gets its own, so one tree can hold suites built against different tools.
# The target's file is only known when the build system is generated, so the
# path checks are static_asserts over the literal that the compiler sees.
function(kivsuite_bake_tool_exe_path target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "KIV_TARGET;KIV_EXE" "")
  set(caller "kiv_add_suite(${target})")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "${caller}: unexpected arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(DEFINED arg_KIV_TARGET AND DEFINED arg_KIV_EXE)
    message(FATAL_ERROR "${caller}: give KIV_TARGET or KIV_EXE, not both")
  endif()
  set(profile_dir "")
  if(DEFINED arg_KIV_TARGET)
    set(path "$<TARGET_FILE:${arg_KIV_TARGET}>")
    _kivsuite_profile_dir(profile_dir "${arg_KIV_TARGET}")
    add_dependencies(${target} ${arg_KIV_TARGET})
    _kivsuite_bracket(caller_literal "${caller}")
    _kivsuite_bracket(tool_literal "${arg_KIV_TARGET}")
    _kivsuite_bracket(top_literal "${CMAKE_SOURCE_DIR}")
    cmake_language(EVAL CODE
      "cmake_language(DEFER DIRECTORY ${top_literal} CALL _kivsuite_check_tool_target ${caller_literal} ${tool_literal})")
  elseif(DEFINED arg_KIV_EXE)
    _kivsuite_check_exe_path("${arg_KIV_EXE}" "${caller}: KIV_EXE")
    # Generator expressions are expanded in the content below; "$<" is the
    # one sequence of a path that would start one.
    string(REPLACE "$<" "$<1:$><" path "${arg_KIV_EXE}")
  else()
    message(FATAL_ERROR "${caller}: KIV_TARGET <target> or KIV_EXE <absolute path> is required")
  endif()

  get_property(multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
  if(multi_config)
    set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}_tool_exe_path_$<CONFIG>.cpp")
  else()
    set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}_tool_exe_path.cpp")
  endif()
  # A path holding `)kiv_exe"` would end the raw string early; it holds a
  # double quote, so it is refused either way, if less clearly.
  file(GENERATE OUTPUT "${out}" CONTENT "// Generated by kiv_add_suite() for ${target}: the kiv it judges.
#include <string_view>

#include \"kiv/tool_exe_path.h\"

namespace {

constexpr std::string_view kToolExePath = R\"kiv_exe(${path})kiv_exe\";
constexpr std::string_view kToolProfileDir = R\"kiv_exe(${profile_dir})kiv_exe\";

constexpr bool has_control_character(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return true;
  }
  return false;
}

// The path is written verbatim into the sandbox's settings.json.
static_assert(kToolExePath.starts_with('/'),
              \"the kiv of ${target} must be an absolute path: \" R\"kiv_exe(${path})kiv_exe\");
static_assert(kToolExePath.find('\"') == std::string_view::npos,
              \"the kiv path of ${target} must not contain a double quote\");
static_assert(!has_control_character(kToolExePath),
              \"the kiv path of ${target} must not contain a control character\");

}  // namespace

std::string_view kiv::tool_exe_path() { return kToolExePath; }
std::string_view kiv::tool_profile_dir() { return kToolProfileDir; }
")
  target_sources(${target} PRIVATE "${out}")
endfunction()

# The C++ runtime linked into the suite executable `target`: at every start
# the dynamic loader would otherwise bind thousands of libstdc++'s symbols,
# which doubled the time the suite took to reach its first case. Not with a
# sanitizer, whose runtime must see every operator new, nor with a compiler
# other than GCC. The runtime's own symbols stay out of the dynamic symbol
# table, which is there for the backtraces to name our frames: exported,
# they made it ten times the size, and every process of the suite, each
# fork of it included, paid for looking symbols up in it.
function(_kivsuite_link_runtime_statically target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc
                        "LINKER:--exclude-libs,libstdc++.a:libgcc.a:libgcc_eh.a")
  endif()
endfunction()

# The suite executable `name`, judging the KIV_TARGET or KIV_EXE that the
# calling function parsed into arg_*. Each value is passed quoted: a list
# would split a path that holds a semicolon.
macro(_kivsuite_add_suite_executable name)
  add_executable(${name} "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../src/suite/main.cpp")
  target_link_libraries(${name} PRIVATE kivsuite_cases kivsuite_entry kivsuite_spool)
  _kivsuite_link_runtime_statically(${name})
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "kiv_add_suite(${name}): unexpected arguments: ${arg_UNPARSED_ARGUMENTS}")
  elseif(DEFINED arg_KIV_TARGET AND DEFINED arg_KIV_EXE)
    kivsuite_bake_tool_exe_path(${name} KIV_TARGET "${arg_KIV_TARGET}" KIV_EXE "${arg_KIV_EXE}")
  elseif(DEFINED arg_KIV_TARGET)
    kivsuite_bake_tool_exe_path(${name} KIV_TARGET "${arg_KIV_TARGET}")
  elseif(DEFINED arg_KIV_EXE)
    kivsuite_bake_tool_exe_path(${name} KIV_EXE "${arg_KIV_EXE}")
  else()
    kivsuite_bake_tool_exe_path(${name})
  endif()
endmacro()

function(kiv_add_suite_executable name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "KIV_TARGET;KIV_EXE" "")
  _kivsuite_add_suite_executable(${name})
endfunction()

function(kiv_add_suite name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "KIV_TARGET;KIV_EXE;TIME_SCALE;TIMEOUT;TEST_PREFIX" "LABELS")
  set(caller "kiv_add_suite(${name})")
  foreach(keyword IN ITEMS KIV_TARGET KIV_EXE TIME_SCALE TIMEOUT LABELS)
    if(keyword IN_LIST arg_KEYWORDS_MISSING_VALUES)
      message(FATAL_ERROR "${caller}: ${keyword} needs a value")
    endif()
  endforeach()
  if(DEFINED arg_TIME_SCALE)
    _kivsuite_scaled_timeout(scaled "${arg_TIME_SCALE}")
    if(scaled STREQUAL "")
      message(FATAL_ERROR "${caller}: TIME_SCALE must be a decimal number of at least 1, got '${arg_TIME_SCALE}'")
    endif()
  else()
    set(arg_TIME_SCALE "")
  endif()
  if(DEFINED arg_TIMEOUT)
    # CTest takes a TIMEOUT of 0 for none at all.
    if(NOT arg_TIMEOUT MATCHES "^[0-9]+(\\.[0-9]+)?$" OR arg_TIMEOUT MATCHES "^[0.]+$")
      message(FATAL_ERROR "${caller}: TIMEOUT must be a positive number of seconds, got '${arg_TIMEOUT}'")
    endif()
  else()
    set(arg_TIMEOUT "")
  endif()
  # TEST_PREFIX "" is allowed: the case names alone. CMake 3.25 drops a
  # keyword's empty value without a trace, so the keyword is looked for
  # among the arguments themselves.
  set(prefix_given FALSE)
  if(ARGC GREATER 1)
    math(EXPR last "${ARGC} - 1")
    foreach(i RANGE 1 ${last})
      if("${ARGV${i}}" STREQUAL "TEST_PREFIX")
        set(prefix_given TRUE)
      endif()
    endforeach()
  endif()
  if(NOT prefix_given)
    set(arg_TEST_PREFIX "${name}.")
  endif()
  if(NOT DEFINED arg_LABELS)
    set(arg_LABELS file_drop)
  endif()

  _kivsuite_add_suite_executable(${name})

  # After each link, the suite lists its cases into a file that CTest reads
  # through the directory's TEST_INCLUDE_FILES, as gtest_discover_tests does.
  get_property(multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
  set(cases_base "${CMAKE_CURRENT_BINARY_DIR}/${name}_cases")
  if(multi_config)
    set(cases_file "${cases_base}-$<CONFIG>.cmake")
  else()
    set(cases_file "${cases_base}.cmake")
  endif()
  set(discover_script "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/kiv_suite_discover.cmake")
  add_custom_command(TARGET ${name} POST_BUILD
    BYPRODUCTS "${cases_file}"
    COMMAND "${CMAKE_COMMAND}"
            -D "KIVSUITE_SUITE=$<TARGET_FILE:${name}>"
            -D "KIVSUITE_CASES_FILE=${cases_file}"
            -P "${discover_script}"
    COMMENT "Listing the cases of ${name} for CTest"
    VERBATIM)
  # A changed discovery step relinks the suite, so that it runs again.
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS
    "${discover_script}" "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/kiv_suite_tests.cmake")

  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake")
  set(content "# Generated by kiv_add_suite(${name}): its cases as CTest tests.\n")
  _kivsuite_bracket(helpers "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/kiv_suite_tests.cmake")
  string(APPEND content "include(${helpers})\n_kivsuite_add_case_tests(")
  # One by one: a loop over the values would split the list of labels.
  _kivsuite_append_argument(content "${name}")
  _kivsuite_append_argument(content "${cases_base}")
  _kivsuite_append_argument(content "${multi_config}")
  _kivsuite_append_argument(content "${arg_TEST_PREFIX}")
  _kivsuite_append_argument(content "${arg_LABELS}")
  _kivsuite_append_argument(content "${arg_TIMEOUT}")
  _kivsuite_append_argument(content "${arg_TIME_SCALE}")
  string(APPEND content ")\n")
  file(WRITE "${include_file}" "${content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
