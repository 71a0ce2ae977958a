# Windows: the DLLs and their checks, both configurations side by side in one
# tree, as on Linux. Built by MSVC on Windows, or on Linux through the
# toolchain files in cmake/toolchains/: clang-cl and lld-link against Wine
# (the same targets as MSVC), and mingw-w64 for the null backend. The
# toolchain files say what differs from MSVC; docs/WINDOWS.md has the whole
# picture.

set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)

include(${CMAKE_CURRENT_LIST_DIR}/windows_checks.cmake)

if(NOT MSVC)
  # mingw-w64: GNU C++ ABI, no __current_exception, no MSVC-decorated names.
  add_library(zelnor_callsnap_null-dbg SHARED ${CALLSNAP_NULL_SOURCES})
  target_include_directories(zelnor_callsnap_null-dbg PUBLIC ${PROJECT_SOURCE_DIR}/include
    PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_definitions(zelnor_callsnap_null-dbg PRIVATE ZELNOR_CALLSNAP_BUILDING CALLSNAP_CONFIG_DEBUG=1)
  target_compile_options(zelnor_callsnap_null-dbg PRIVATE -O0 -g -fno-omit-frame-pointer -Wall -Wextra -Werror)
  set_target_properties(zelnor_callsnap_null-dbg PROPERTIES PREFIX "")
  if(CALLSNAP_TESTS)
    enable_testing()
    add_executable(null_check tests/windows/null_check.cpp tests/windows/check.cpp)
    target_include_directories(null_check PRIVATE ${PROJECT_SOURCE_DIR}/src)
    target_compile_options(null_check PRIVATE -O0 -g -Wall -Wextra -Werror)
    target_link_libraries(null_check PRIVATE zelnor_callsnap_null-dbg)
    callsnap_windows_check(null_check null_check)
    callsnap_windows_checks_done()
  endif()
  return()
endif()

# Each target carries its own optimisation and runtime, whatever configuration
# the generator builds (cmake/callsnap.cmake clears the per-configuration
# defaults, which would fight them: /RTC1 refuses /O2).

# callsnap_windows_configure(<target> <dbg|rel>)
function(callsnap_windows_configure target config)
  if(config STREQUAL "dbg")
    # /Ob1 honours forced inlining, which keeps both configurations' traces alike.
    target_compile_options(${target} PRIVATE /Od /Ob1 /Zi)
    target_compile_definitions(${target} PRIVATE CALLSNAP_CONFIG_DEBUG=1)
    set_target_properties(${target} PROPERTIES MSVC_RUNTIME_LIBRARY MultiThreadedDebugDLL)
  else()
    target_compile_options(${target} PRIVATE /O2 /Zi)
    target_compile_definitions(${target} PRIVATE NDEBUG CALLSNAP_CONFIG_DEBUG=0)
    set_target_properties(${target} PROPERTIES MSVC_RUNTIME_LIBRARY MultiThreadedDLL)
  endif()
  # Frame pointers keep every frame visible to RtlCaptureStackBackTrace.
  target_compile_options(${target} PRIVATE /Oy- /EHsc /W4 /WX /permissive-)
  target_link_options(${target} PRIVATE /DEBUG)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/src)
endfunction()

# callsnap_windows_library(<name> <config> SOURCES ...): a deliverable DLL.
# Exports are exactly the declarations marked ZELNOR_CALLSNAP_API.
function(callsnap_windows_library name config)
  cmake_parse_arguments(ARG "" "" "SOURCES" ${ARGN})
  add_library(${name} SHARED ${ARG_SOURCES})
  callsnap_windows_configure(${name} ${config})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/include)
  target_compile_definitions(${name} PRIVATE ZELNOR_CALLSNAP_BUILDING)
endfunction()

# DbgHelp's import library: the SDK's, or Wine's by file name.
if(CALLSNAP_WINDOWS_RUNTIME STREQUAL "wine")
  set(callsnap_dbghelp libdbghelp.a)
else()
  set(callsnap_dbghelp dbghelp.lib)
endif()

foreach(config IN LISTS CALLSNAP_CONFIGS)
  callsnap_suffix(${config} sfx)
  callsnap_windows_library(zelnor_callsnap_walk${sfx} ${config}
    SOURCES ${CALLSNAP_WALK_SOURCES})
  callsnap_windows_library(zelnor_callsnap_onthrow${sfx} ${config}
    SOURCES ${CALLSNAP_ONTHROW_LOGIC} src/platform/windows.cpp)
  # collect is imported by name from the walking backend of the same
  # configuration: without it the loader refuses the DLL.
  target_link_libraries(zelnor_callsnap_onthrow${sfx} PRIVATE zelnor_callsnap_walk${sfx})
  # Readable frames through DbgHelp; the C interface only (no std::string
  # crosses a DLL boundary).
  callsnap_windows_library(zelnor_callsnap_symbols${sfx} ${config}
    SOURCES ${CALLSNAP_WINDOWS_SYMBOLS_SOURCES})
  target_link_options(zelnor_callsnap_symbols${sfx} PRIVATE ${callsnap_dbghelp})
endforeach()

# The null backend needs the C++ library's std::string; a toolchain without
# one (clang-cl against Wine) leaves it to mingw-w64.
if(NOT DEFINED CALLSNAP_WINDOWS_NULL_BACKEND OR CALLSNAP_WINDOWS_NULL_BACKEND)
  callsnap_windows_library(zelnor_callsnap_null-dbg dbg SOURCES ${CALLSNAP_NULL_SOURCES})
endif()

if(CALLSNAP_DEMO)
  add_executable(callsnap_demo demo/demo_windows.cpp)
  callsnap_windows_configure(callsnap_demo dbg)
  target_link_libraries(callsnap_demo PRIVATE zelnor_callsnap_onthrow-dbg zelnor_callsnap_walk-dbg
    zelnor_callsnap_symbols-dbg)
endif()

if(CALLSNAP_BENCH)
  # Symbolising a trace against DbgHelp called directly (scripts/bench).
  add_executable(symbols_bench_windows bench/symbols_bench_windows.cpp)
  callsnap_windows_configure(symbols_bench_windows rel)
  target_link_libraries(symbols_bench_windows PRIVATE zelnor_callsnap_symbols)
  target_link_options(symbols_bench_windows PRIVATE ${callsnap_dbghelp})
endif()

if(NOT CALLSNAP_TESTS)
  return()
endif()
enable_testing()

# --- The DLLs' tables ------------------------------------------------------------

if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(machine IMAGE_FILE_MACHINE_I386)
  set(collect_name "?collect@this_thread_frames@detail@callsnap@zelnor@@SAIPAPBXII@Z")
  set(dump_names "?dump@detail@callsnap@zelnor@@YAIPAXPBQBXI@Z" "?dump@detail@callsnap@zelnor@@YAIPBDPBQBXI@Z")
else()
  set(machine IMAGE_FILE_MACHINE_AMD64)
  set(collect_name "?collect@this_thread_frames@detail@callsnap@zelnor@@SA_KPEAPEBX_K1@Z")
  set(dump_names "?dump@detail@callsnap@zelnor@@YA_KPEAXPEBQEBX_K@Z" "?dump@detail@callsnap@zelnor@@YA_KPEBDPEBQEBX_K@Z")
endif()
set(onthrow_exports
  "?assert_no_pending_traces@impl@callsnap@zelnor@@YAXXZ"
  zelnor_callsnap_impl_current_exception_callsnap
  zelnor_callsnap_impl_ref_capture_callsnaps_at_throw)

# The runtime DLLs each deliverable binds. Wine ships no debug runtime, so
# there the -dbg DLLs bind the release one; the start-up layer that stands in
# for the MSVC runtime's calls no runtime function, so no api-ms-win-crt-*
# DLL is bound, and the walking backend binds no runtime DLL at all.
# docs/WINDOWS.md gives both rows.
if(CALLSNAP_WINDOWS_RUNTIME STREQUAL "wine")
  set(walk_runtime_dbg "")
  set(walk_runtime_rel "")
  set(onthrow_runtime_dbg vcruntime140.dll)
  set(onthrow_runtime_rel vcruntime140.dll)
  # The terminate handler's set_terminate and abort come from ucrtbase;
  # memcpy, strlen, wcslen and wcscmp from ntdll, the first of the
  # toolchain's libraries to define them.
  set(symbols_runtime_dbg vcruntime140.dll ucrtbase.dll ntdll.dll)
  set(symbols_runtime_rel vcruntime140.dll ucrtbase.dll ntdll.dll)
else()
  set(walk_runtime_dbg VCRUNTIME140D.dll ucrtbased.dll)
  set(walk_runtime_rel VCRUNTIME140.dll api-ms-win-crt-runtime-l1-1-0.dll)
  set(onthrow_runtime_dbg ${walk_runtime_dbg})
  set(onthrow_runtime_rel ${walk_runtime_rel} api-ms-win-crt-heap-l1-1-0.dll)
  set(symbols_runtime_dbg ${walk_runtime_dbg})
  set(symbols_runtime_rel ${walk_runtime_rel} api-ms-win-crt-string-l1-1-0.dll)
endif()
set(symbols_exports zelnor_callsnap_describe zelnor_callsnap_places
  zelnor_callsnap_print_uncaught_exceptions zelnor_callsnap_print_crashes)

foreach(config IN LISTS CALLSNAP_CONFIGS)
  callsnap_suffix(${config} sfx)
  callsnap_windows_dll_check(zelnor_callsnap_walk${sfx} MACHINE ${machine}
    EXPORTS ${collect_name} ${dump_names}
    IMPORTS KERNEL32.dll ${walk_runtime_${config}})
  callsnap_windows_dll_check(zelnor_callsnap_onthrow${sfx} MACHINE ${machine}
    EXPORTS ${onthrow_exports}
    IMPORTS KERNEL32.dll ${onthrow_runtime_${config}} zelnor_callsnap_walk${sfx}.dll
    FROM zelnor_callsnap_walk${sfx}.dll ${collect_name})
  callsnap_windows_dll_check(zelnor_callsnap_symbols${sfx} MACHINE ${machine}
    EXPORTS ${symbols_exports}
    IMPORTS KERNEL32.dll dbghelp.dll ${symbols_runtime_${config}})
endforeach()

# --- The check programs ----------------------------------------------------------

set(harness tests/windows/check.cpp tests/windows/support.cpp)
foreach(config IN LISTS CALLSNAP_CONFIGS)
  callsnap_suffix(${config} sfx)
  set(names ONTHROW_DLL="zelnor_callsnap_onthrow${sfx}.dll" WALK_DLL="zelnor_callsnap_walk${sfx}.dll")
  if(config STREQUAL "dbg")
    set(other_onthrow zelnor_callsnap_onthrow)
  else()
    set(other_onthrow zelnor_callsnap_onthrow-dbg)
  endif()

  add_executable(onthrow_checks${sfx} tests/windows/onthrow_checks.cpp ${harness})
  callsnap_windows_configure(onthrow_checks${sfx} ${config})
  target_compile_definitions(onthrow_checks${sfx} PRIVATE ${names})
  target_compile_definitions(onthrow_checks${sfx} PRIVATE OTHER_ONTHROW_DLL="${other_onthrow}.dll")
  target_link_libraries(onthrow_checks${sfx} PRIVATE zelnor_callsnap_walk${sfx} zelnor_callsnap_onthrow${sfx})
  # The other configuration is loaded at run time, to compare traces.
  add_dependencies(onthrow_checks${sfx} ${other_onthrow})
  callsnap_windows_check(onthrow_checks${sfx} onthrow_checks${sfx})

  add_executable(load_checks${sfx} tests/windows/load_checks.cpp ${harness})
  callsnap_windows_configure(load_checks${sfx} ${config})
  target_compile_definitions(load_checks${sfx} PRIVATE ${names})
  # Loaded at run time, so only an ordering dependency.
  add_dependencies(load_checks${sfx} zelnor_callsnap_onthrow${sfx})
  callsnap_windows_check(load_checks${sfx} load_checks${sfx})

  # Folders where the loader must refuse the throw-capture DLL: one without
  # its walking backend, one whose walking backend lacks collect.
  foreach(folder no-walk no-collect)
    set(check ${folder}_check${sfx})
    add_executable(${check} tests/windows/missing_walk_check.cpp ${harness})
    callsnap_windows_configure(${check} ${config})
    target_compile_definitions(${check} PRIVATE ${names})
    set_target_properties(${check} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin/${folder}${sfx})
    add_custom_command(TARGET ${check} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:zelnor_callsnap_onthrow${sfx}> $<TARGET_FILE_DIR:${check}>)
    add_dependencies(${check} zelnor_callsnap_onthrow${sfx})
    callsnap_windows_check(${check} ${check})
  endforeach()
  target_compile_definitions(no-walk_check${sfx} PRIVATE EXPECTED_ERROR=ERROR_MOD_NOT_FOUND)
  target_compile_definitions(no-collect_check${sfx} PRIVATE EXPECTED_ERROR=ERROR_PROC_NOT_FOUND)
  add_library(walk_without_collect${sfx} SHARED tests/windows/walk_without_collect.cpp)
  callsnap_windows_configure(walk_without_collect${sfx} ${config})
  target_compile_definitions(walk_without_collect${sfx} PRIVATE ZELNOR_CALLSNAP_BUILDING)
  set_target_properties(walk_without_collect${sfx} PROPERTIES
    OUTPUT_NAME zelnor_callsnap_walk${sfx}
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin/no-collect${sfx}
    ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib/no-collect${sfx})
  add_dependencies(no-collect_check${sfx} walk_without_collect${sfx})
endforeach()

# The symbolising DLL: a probe DLL with its PDB, loaded late and unloaded,
# and the same DLL without one (exported names only).
foreach(config IN LISTS CALLSNAP_CONFIGS)
  callsnap_suffix(${config} sfx)
  add_library(symbols_probe${sfx} SHARED tests/windows/symbols_probe.cpp)
  callsnap_windows_configure(symbols_probe${sfx} ${config})
  add_library(nopdb_probe${sfx} SHARED tests/windows/symbols_probe.cpp)
  target_include_directories(nopdb_probe${sfx} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(nopdb_probe${sfx} PRIVATE /O2 /Oy- /W4 /WX)
  # Shipped without its PDB (the generator's configuration may link with /DEBUG).
  add_custom_command(TARGET nopdb_probe${sfx} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E rm -f $<TARGET_FILE_DIR:nopdb_probe${sfx}>/nopdb_probe${sfx}.pdb)
  set_target_properties(nopdb_probe${sfx} PROPERTIES MSVC_RUNTIME_LIBRARY MultiThreadedDLL)

  add_executable(symbols_checks${sfx} tests/windows/symbols_checks.cpp ${harness})
  callsnap_windows_configure(symbols_checks${sfx} ${config})
  target_compile_definitions(symbols_checks${sfx} PRIVATE
    SYMBOLS_PROBE_DLL="symbols_probe${sfx}.dll" NOPDB_PROBE_DLL="nopdb_probe${sfx}.dll")
  target_link_libraries(symbols_checks${sfx} PRIVATE zelnor_callsnap_symbols${sfx})
  add_dependencies(symbols_checks${sfx} symbols_probe${sfx} nopdb_probe${sfx})
  callsnap_windows_check(symbols_checks${sfx} symbols_checks${sfx})

  # The uncaught-exception and crash reports, from a child process with the
  # throw capture.
  add_executable(report_child${sfx} tests/windows/report_child.cpp tests/windows/check.cpp)
  callsnap_windows_configure(report_child${sfx} ${config})
  target_link_libraries(report_child${sfx} PRIVATE
    zelnor_callsnap_symbols${sfx} zelnor_callsnap_onthrow${sfx} zelnor_callsnap_walk${sfx})
  add_executable(report_checks${sfx} tests/windows/report_checks.cpp tests/windows/check.cpp)
  callsnap_windows_configure(report_checks${sfx} ${config})
  target_compile_definitions(report_checks${sfx} PRIVATE REPORT_CHILD="report_child${sfx}.exe")
  add_dependencies(report_checks${sfx} report_child${sfx})
  callsnap_windows_check(report_checks${sfx} report_checks${sfx})
endforeach()

# The demo prints traces with functions, files and lines.
if(TARGET callsnap_demo)
  callsnap_windows_check(demo callsnap_demo)
  set_tests_properties(demo PROPERTIES PASS_REGULAR_EXPRESSION
    "in demo::open_database at [^\r\n]*demo_windows.cpp:[0-9]+ \\(callsnap_demo.exe\\)\r?\n#[0-9]+ [^\r\n]* in demo::start_service at [^\r\n]*demo_windows.cpp:[0-9]+ ")
endif()

if(TARGET zelnor_callsnap_null-dbg)
  add_executable(null_check tests/windows/null_check.cpp tests/windows/check.cpp)
  callsnap_windows_configure(null_check dbg)
  target_link_libraries(null_check PRIVATE zelnor_callsnap_null-dbg)
  callsnap_windows_check(null_check null_check)
endif()

callsnap_windows_checks_done()
