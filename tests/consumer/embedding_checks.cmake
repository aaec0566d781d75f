# Checks that this tree, embedded in another project, leaves that project
# alone. .ci/run configures the example consumer with
#
#   -DCMAKE_PROJECT_kiv_file_drop_suite_INCLUDE_BEFORE=<this file>
#
# so this runs just before this tree's project() call: it notes the state of
# the embedding project, and at the end of that project's top directory
# checks that
#  - every target defined in this tree's directories has the kivsuite_
#    prefix (a project that builds kiv may well have targets named kiv,
#    fake_kiv or os_tests);
#  - no cache entry appeared but KIV_SUITE_* ones and those that project()
#    and the find modules of this tree make (so no include(CTest) and no
#    second language);
#  - no cache entry of the project changed its value;
#  - the project's top directory kept its compile options and definitions,
#    link options and include directories.
# A failed check fails the configuration.

set_property(GLOBAL PROPERTY kivsuite_embedding_root "${CMAKE_CURRENT_SOURCE_DIR}")

# In a function: its variables stay out of the directory that includes it.
function(kivsuite_embedding_snapshot)
  get_property(cache_names GLOBAL PROPERTY CACHE_VARIABLES)
  set_property(GLOBAL PROPERTY kivsuite_embedding_cache_names "${cache_names}")
  foreach(name IN LISTS cache_names)
    set_property(GLOBAL PROPERTY "kivsuite_embedding_cache:${name}" "$CACHE{${name}}")
  endforeach()
  foreach(property IN ITEMS COMPILE_OPTIONS COMPILE_DEFINITIONS LINK_OPTIONS INCLUDE_DIRECTORIES)
    get_directory_property(value DIRECTORY "${CMAKE_SOURCE_DIR}" ${property})
    set_property(GLOBAL PROPERTY "kivsuite_embedding_directory:${property}" "${value}")
  endforeach()
endfunction()
kivsuite_embedding_snapshot()

function(kivsuite_embedding_targets out directory)
  get_directory_property(targets DIRECTORY "${directory}" BUILDSYSTEM_TARGETS)
  get_directory_property(subdirectories DIRECTORY "${directory}" SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    kivsuite_embedding_targets(more "${subdirectory}")
    list(APPEND targets ${more})
  endforeach()
  set(${out} "${targets}" PARENT_SCOPE)
endfunction()

function(kivsuite_embedding_check)
  set(problems "")
  get_property(root GLOBAL PROPERTY kivsuite_embedding_root)
  kivsuite_embedding_targets(targets "${root}")
  foreach(target IN LISTS targets)
    if(NOT target MATCHES "^kivsuite_")
      string(APPEND problems "\n- the target ${target} has no kivsuite_ prefix")
    endif()
  endforeach()

  get_property(before GLOBAL PROPERTY kivsuite_embedding_cache_names)
  get_property(after GLOBAL PROPERTY CACHE_VARIABLES)
  foreach(name IN LISTS after)
    if(name IN_LIST before)
      get_property(old GLOBAL PROPERTY "kivsuite_embedding_cache:${name}")
      if(NOT "$CACHE{${name}}" STREQUAL old)
        string(APPEND problems "\n- the cache entry ${name} changed from '${old}' to '$CACHE{${name}}'")
      endif()
    elseif(NOT name MATCHES "^(KIV_SUITE_|kiv_file_drop_suite_|FIND_PACKAGE_MESSAGE_DETAILS_|SQLite3_|GTest_DIR$|CMAKE_HAVE_LIBC_PTHREAD$)")
      string(APPEND problems "\n- the cache entry ${name} appeared")
    endif()
  endforeach()

  foreach(property IN ITEMS COMPILE_OPTIONS COMPILE_DEFINITIONS LINK_OPTIONS INCLUDE_DIRECTORIES)
    get_property(old GLOBAL PROPERTY "kivsuite_embedding_directory:${property}")
    get_directory_property(new DIRECTORY "${CMAKE_SOURCE_DIR}" ${property})
    if(NOT new STREQUAL old)
      string(APPEND problems "\n- the top directory's ${property} changed from '${old}' to '${new}'")
    endif()
  endforeach()

  list(LENGTH targets target_count)
  if(problems STREQUAL "")
    message(STATUS "Embedding checks: ${target_count} targets of the suite's tree, all prefixed; the project's cache and top directory untouched")
  else()
    message(SEND_ERROR "The suite's tree did not leave the embedding project alone:${problems}")
  endif()
endfunction()

cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL kivsuite_embedding_check)
