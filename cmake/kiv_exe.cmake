# KIV_EXE: the absolute path of the kiv executable that the suite judges.
# Empty means the stand-in kiv built in this tree.
set(KIV_EXE "" CACHE FILEPATH "Absolute path of the kiv executable under test (empty: the stand-in built in this tree)")

# Checks a path that will be baked into a suite binary. The path is written
# verbatim into the sandbox's settings.json, so a quote or a control character
# would corrupt that file.
function(kiv_check_exe_path path what)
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

if(KIV_EXE STREQUAL "")
  set(KIV_SUITE_TOOL "${KIV_STANDIN_EXE}")
  set(KIV_SUITE_TOOL_TARGET kivsuite_standin_kiv)
else()
  kiv_check_exe_path("${KIV_EXE}" "KIV_EXE")
  set(KIV_SUITE_TOOL "${KIV_EXE}")
  set(KIV_SUITE_TOOL_TARGET "")
endif()

# Gives `target` its definition of fixtures::tool_exe_path(), returning `path`.
# Each suite executable gets its own, so one tree can hold suites built
# against different tools (the real kiv, the stand-in, a test fake).
function(kiv_bake_tool_exe_path target path)
  kiv_check_exe_path("${path}" "the tool path of ${target}")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}_tool_exe_path.cpp")
  file(CONFIGURE OUTPUT "${out}" CONTENT [=[
#include "fixtures/tool_exe_path.h"

namespace fixtures {

std::string_view tool_exe_path() { return R"kiv_exe(@path@)kiv_exe"; }

}  // namespace fixtures
]=] @ONLY)
  target_sources(${target} PRIVATE "${out}")
endfunction()

# A suite executable `target` that judges the kiv at `tool_path`.
function(kiv_add_suite target tool_path)
  add_executable(${target} ${PROJECT_SOURCE_DIR}/src/suite/main.cpp)
  target_link_libraries(${target} PRIVATE kivsuite_cases kivsuite_entry)
  kiv_bake_tool_exe_path(${target} "${tool_path}")
endfunction()
