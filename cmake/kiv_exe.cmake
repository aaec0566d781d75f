# The tool of this tree's own suite, file_drop_integration: at the top
# level, the kiv at the cache variable KIV_EXE (an absolute path) when it is
# set, else the stand-in. Inside another project, which calls kiv_add_suite()
# for its own kiv, only the stand-in, and only when it is built.
#
# Sets kivsuite_tool_args (the KIV_TARGET or KIV_EXE arguments of
# kiv_add_suite(), empty for no suite), kivsuite_tool_file (the path, maybe
# as a generator expression), kivsuite_tool_target (the target to depend on,
# if any) and kivsuite_tool_name (for messages).
set(kivsuite_tool_args "")
set(kivsuite_tool_file "")
set(kivsuite_tool_target "")
set(kivsuite_tool_name "")
if(PROJECT_IS_TOP_LEVEL)
  set(KIV_EXE "" CACHE FILEPATH "Absolute path of the kiv executable under test (empty: the stand-in built in this tree)")
  if(NOT KIV_EXE STREQUAL "")
    _kivsuite_check_exe_path("${KIV_EXE}" "KIV_EXE")
    set(kivsuite_tool_args KIV_EXE "${KIV_EXE}")
    set(kivsuite_tool_file "${KIV_EXE}")
    set(kivsuite_tool_name "${KIV_EXE}")
  endif()
endif()
if(kivsuite_tool_args STREQUAL "" AND KIV_SUITE_BUILD_STANDIN)
  set(kivsuite_tool_args KIV_TARGET kivsuite_standin_kiv)
  set(kivsuite_tool_file "$<TARGET_FILE:kivsuite_standin_kiv>")
  set(kivsuite_tool_target kivsuite_standin_kiv)
  set(kivsuite_tool_name "the stand-in kiv")
endif()
