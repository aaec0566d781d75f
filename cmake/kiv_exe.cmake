# The tool of this tree's own suite, file_drop_integration: at the top
# level, the kiv at the cache variable KIV_EXE (an absolute path) when it is
# set, else the stand-in. Inside another project, which calls kiv_add_suite()
# for its own kiv, only the stand-in, and only when it is built.
#
# Sets kivsuite_tool_keyword (KIV_TARGET or KIV_EXE, the keyword of
# kiv_add_suite(); empty for no suite) and kivsuite_tool_value (its value:
# pass it quoted, since a path may hold a semicolon), kivsuite_tool_file
# (the path, maybe as a generator expression), kivsuite_tool_target (the
# target to depend on, if any) and kivsuite_tool_name (for messages).
set(kivsuite_tool_keyword "")
set(kivsuite_tool_value "")
set(kivsuite_tool_file "")
set(kivsuite_tool_target "")
set(kivsuite_tool_name "")
if(PROJECT_IS_TOP_LEVEL)
  # A STRING, not a FILEPATH: CMake would make an untyped relative
  # -DKIV_EXE=rel/kiv absolute against wherever cmake was started, and the
  # suite would judge whatever lies there. Refused instead, below.
  set(KIV_EXE "" CACHE STRING "Absolute path of the kiv executable under test (empty: the stand-in built in this tree)")
  if(NOT KIV_EXE STREQUAL "")
    _kivsuite_check_exe_path("${KIV_EXE}" "KIV_EXE")
    set(kivsuite_tool_keyword KIV_EXE)
    set(kivsuite_tool_value "${KIV_EXE}")
    set(kivsuite_tool_file "${KIV_EXE}")
    set(kivsuite_tool_name "${KIV_EXE}")
  endif()
endif()
if(kivsuite_tool_keyword STREQUAL "" AND KIV_SUITE_BUILD_STANDIN)
  set(kivsuite_tool_keyword KIV_TARGET)
  set(kivsuite_tool_value kivsuite_standin_kiv)
  set(kivsuite_tool_file "$<TARGET_FILE:kivsuite_standin_kiv>")
  set(kivsuite_tool_target kivsuite_standin_kiv)
  set(kivsuite_tool_name "the stand-in kiv")
endif()
