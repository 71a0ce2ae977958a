# How the Windows checks run, whatever built them: directly on Windows,
# through CMAKE_CROSSCOMPILING_EMULATOR (Wine) when cross-built, or all in one
# boot of the emulated x86 guest when CALLSNAP_WINDOWS_GUEST names its runner.
# A toolchain may name a first step that every check needs
# (CALLSNAP_WINDOWS_TEST_SETUP: making the Wine prefix).

set(callsnap_guest_results ${PROJECT_BINARY_DIR}/guest-results)
find_program(CALLSNAP_READOBJ NAMES llvm-readobj llvm-readobj-14)

# callsnap_windows_check(<test name> <program target>): a check program, run
# from its own folder. It ends with "N passed, N failed" and exit code 0 when
# all passed; exit code 77 is a skip, whose reason the program prints.
function(callsnap_windows_check name target)
  if(CALLSNAP_WINDOWS_GUEST)
    set_property(GLOBAL APPEND PROPERTY callsnap_guest_batch "${name}=$<TARGET_FILE:${target}>")
    add_test(NAME ${name} COMMAND ${CALLSNAP_WINDOWS_GUEST} result ${callsnap_guest_results} ${name})
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED windows_guest)
  else()
    add_test(NAME ${name} COMMAND ${target} WORKING_DIRECTORY $<TARGET_FILE_DIR:${target}>)
    if(CALLSNAP_WINDOWS_TEST_SETUP)
      set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED windows_setup)
    endif()
  endif()
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77)
endfunction()

# After the last callsnap_windows_check: the step that runs before them all.
function(callsnap_windows_checks_done)
  if(CALLSNAP_WINDOWS_GUEST)
    # One boot runs every check program; each test then reports its own
    # result. Setting the guest up from scratch may happen within.
    get_property(batch GLOBAL PROPERTY callsnap_guest_batch)
    add_test(NAME windows_guest_batch
      COMMAND ${CALLSNAP_WINDOWS_GUEST} run ${callsnap_guest_results} ${PROJECT_BINARY_DIR} ${batch})
    set_tests_properties(windows_guest_batch PROPERTIES FIXTURES_SETUP windows_guest TIMEOUT 3600)
  elseif(CALLSNAP_WINDOWS_TEST_SETUP)
    add_test(NAME windows_setup COMMAND ${CALLSNAP_WINDOWS_TEST_SETUP})
    set_tests_properties(windows_setup PROPERTIES FIXTURES_SETUP windows_setup TIMEOUT 600)
  endif()
endfunction()

# callsnap_windows_dll_check(<library> MACHINE <type> EXPORTS <names...>
#   IMPORTS <dlls...> [RUNTIME_DBG <dlls...>] [RUNTIME_REL <dlls...>]
#   [FROM <dll> <names...>])
# For each configuration of the library (@sfx@ as in callsnap_library): the
# DLL's machine type, its exact export names, the exact set of DLLs it
# imports from (IMPORTS and the configuration's runtime DLLs), and (FROM) the
# exact names it imports from one of them.
function(callsnap_windows_dll_check name)
  foreach(config IN LISTS CALLSNAP_CONFIGS)
    callsnap_for_config(${config} args ${ARGN})
    cmake_parse_arguments(ARG "" "MACHINE" "EXPORTS;IMPORTS;RUNTIME_DBG;RUNTIME_REL;FROM" ${args})
    string(TOUPPER ${config} config_upper)
    string(REPLACE ";" "," exports "${ARG_EXPORTS}")
    string(REPLACE ";" "," imports "${ARG_IMPORTS};${ARG_RUNTIME_${config_upper}}")
    string(REGEX REPLACE ",$" "" imports "${imports}")
    set(from "")
    if(ARG_FROM)
      list(POP_FRONT ARG_FROM from_dll)
      string(REPLACE ";" "," from_names "${ARG_FROM}")
      set(from -DFROM=${from_dll} -DFROM_NAMES=${from_names})
    endif()
    add_test(NAME ${name}${sfx}_tables
      COMMAND ${CMAKE_COMMAND} -DREADOBJ=${CALLSNAP_READOBJ} -DDLL=$<TARGET_FILE:${name}${sfx}>
        -DMACHINE=${ARG_MACHINE} -DEXPORTS=${exports} -DIMPORTS=${imports} ${from}
        -P ${PROJECT_SOURCE_DIR}/tests/windows/dll_tables.cmake)
  endforeach()
endfunction()
