# Fails when the object of the runs' init calls anything but the kernel
# (through init_syscall and the clone's own helpers), and, in a sanitized
# build, the runtime's module set-up. A call into the C library from the
# init could land in a sanitizer's interceptor, which takes locks that
# another thread of the suite may have held at the clone; the compiler
# brings such calls in by itself, taking a loop for strlen or memcmp.
#
#   cmake -DNM=<nm> -DOBJECTS=<objects of kivsuite_tool> -P init_code_calls.cmake
set(init_object "")
foreach(object IN LISTS OBJECTS)
  if(object MATCHES "confined_init_linux\\.cpp\\.o(bj)?$")
    set(init_object "${object}")
  endif()
endforeach()
if(init_object STREQUAL "")
  message(FATAL_ERROR "no object of confined_init_linux.cpp among: ${OBJECTS}")
endif()
execute_process(COMMAND "${NM}" -u --format=just-symbols "${init_object}"
                OUTPUT_VARIABLE symbols RESULT_VARIABLE result ERROR_VARIABLE error)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${NM} -u ${init_object} failed (${result}): ${error}")
endif()
string(REPLACE "\n" ";" symbols "${symbols}")
set(allowed
    "^_ZN4tool8confined[0-9]+(init_syscall|vfork_program|guard_init_memory)"
    "^__(tsan_init|asan_init|asan_version_mismatch_check_v[0-9]+|asan_(un)?register_(elf_)?globals)$"
    "^__(gcov_|llvm_gcov_|llvm_profile_)")
set(called "")
foreach(symbol IN LISTS symbols)
  if(symbol STREQUAL "")
    continue()
  endif()
  set(known FALSE)
  foreach(pattern IN LISTS allowed)
    if(symbol MATCHES "${pattern}")
      set(known TRUE)
    endif()
  endforeach()
  if(NOT known)
    list(APPEND called "${symbol}")
  endif()
endforeach()
if(called)
  list(JOIN called ", " called)
  message(FATAL_ERROR "the init's code in ${init_object} calls ${called}: only the kernel may be called from there")
endif()
