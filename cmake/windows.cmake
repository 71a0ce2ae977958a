# Windows: the DLLs and their checks, both configurations side by side in one
# tree, as on Linux. Built by MSVC on Windows, or on Linux through the
# toolchain files in cmake/toolchains/: clang-cl and lld-link against Wine
# (the same targets as MSVC), and mingw-w64 for the null backend. The
# toolchain files say what differs from MSVC; docs/WINDOWS.md has the whole
# picture.

set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
set(CMAKE_ARCHIVE_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/lib)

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
# defaults, which would fight them: /RTC1 refuses /O2). Exports are exactly
# the declarations marked ZELNOR_CALLSNAP_API.

# DbgHelp's import library: the SDK's, or Wine's by file name.
if(CALLSNAP_WINDOWS_RUNTIME STREQUAL "wine")
  set(callsnap_dbghelp libdbghelp.a)
else()
  set(callsnap_dbghelp dbghelp.lib)
endif()

callsnap_library(zelnor_callsnap_walk SOURCES ${CALLSNAP_WALK_SOURCES})
# collect is imported by name from the walking backend of the same
# configuration: without it the loader refuses the DLL.
callsnap_library(zelnor_callsnap_onthrow
  SOURCES ${CALLSNAP_ONTHROW_LOGIC} src/platform/windows.cpp
  PRIVATE zelnor_callsnap_walk@sfx@)
# Readable frames through DbgHelp; the C interface only (no std::string
# crosses a DLL boundary).
callsnap_library(zelnor_callsnap_symbols
  SOURCES ${CALLSNAP_WINDOWS_SYMBOLS_SOURCES}
  LINK_OPTIONS ${callsnap_dbghelp})

# The null backend needs the C++ library's std::string; a toolchain without
# one (clang-cl against Wine) leaves it to mingw-w64.
if(NOT DEFINED CALLSNAP_WINDOWS_NULL_BACKEND OR CALLSNAP_WINDOWS_NULL_BACKEND)
  callsnap_library(zelnor_callsnap_null CONFIGS dbg SOURCES ${CALLSNAP_NULL_SOURCES})
endif()
callsnap_umbrella()

if(CALLSNAP_DEMO)
  add_executable(callsnap_demo demo/demo_windows.cpp)
  callsnap_configure(callsnap_demo dbg)
  target_link_libraries(callsnap_demo PRIVATE zelnor_callsnap_onthrow-dbg zelnor_callsnap_walk-dbg
    zelnor_callsnap_symbols-dbg)
endif()

if(CALLSNAP_BENCH)
  # Symbolising a trace against DbgHelp called directly (scripts/bench).
  add_executable(symbols_bench_windows bench/symbols_bench_windows.cpp)
  callsnap_configure(symbols_bench_windows rel)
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

callsnap_windows_dll_check(zelnor_callsnap_walk MACHINE ${machine}
  EXPORTS ${collect_name} ${dump_names}
  IMPORTS KERNEL32.dll
  RUNTIME_DBG ${walk_runtime_dbg} RUNTIME_REL ${walk_runtime_rel})
callsnap_windows_dll_check(zelnor_callsnap_onthrow MACHINE ${machine}
  EXPORTS ${onthrow_exports}
  IMPORTS KERNEL32.dll zelnor_callsnap_walk@sfx@.dll
  RUNTIME_DBG ${onthrow_runtime_dbg} RUNTIME_REL ${onthrow_runtime_rel}
  FROM zelnor_callsnap_walk@sfx@.dll ${collect_name})
callsnap_windows_dll_check(zelnor_callsnap_symbols MACHINE ${machine}
  EXPORTS ${symbols_exports}
  IMPORTS KERNEL32.dll dbghelp.dll
  RUNTIME_DBG ${symbols_runtime_dbg} RUNTIME_REL ${symbols_runtime_rel})

# --- The check programs ----------------------------------------------------------

set(harness tests/windows/check.cpp tests/windows/support.cpp)
set(names ONTHROW_DLL="zelnor_callsnap_onthrow@sfx@.dll" WALK_DLL="zelnor_callsnap_walk@sfx@.dll")

# The other configuration is loaded at run time, to compare traces.
callsnap_test(onthrow_checks SOURCES tests/windows/onthrow_checks.cpp ${harness}
  DEFINES ${names} OTHER_ONTHROW_DLL="zelnor_callsnap_onthrow@other_sfx@.dll"
  LIBS zelnor_callsnap_walk@sfx@ zelnor_callsnap_onthrow@sfx@
  DEPENDS zelnor_callsnap_onthrow@other_sfx@)
# Loaded at run time, so only an ordering dependency.
callsnap_test(load_checks SOURCES tests/windows/load_checks.cpp ${harness}
  DEFINES ${names}
  DEPENDS zelnor_callsnap_onthrow@sfx@)

# Folders where the loader must refuse the throw-capture DLL: one without
# its walking backend, one whose walking backend lacks collect.
set(missing_walk_check SOURCES tests/windows/missing_walk_check.cpp ${harness})
set(copy_onthrow ${CMAKE_COMMAND} -E copy $<TARGET_FILE:zelnor_callsnap_onthrow@sfx@>)
callsnap_test(no-walk_check ${missing_walk_check}
  DEFINES ${names} EXPECTED_ERROR=ERROR_MOD_NOT_FOUND
  DEPENDS zelnor_callsnap_onthrow@sfx@
  PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin/no-walk@sfx@
  POST_BUILD ${copy_onthrow} ${PROJECT_BINARY_DIR}/bin/no-walk@sfx@)
callsnap_test(no-collect_check ${missing_walk_check}
  DEFINES ${names} EXPECTED_ERROR=ERROR_PROC_NOT_FOUND
  DEPENDS zelnor_callsnap_onthrow@sfx@ walk_without_collect@sfx@
  PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin/no-collect@sfx@
  POST_BUILD ${copy_onthrow} ${PROJECT_BINARY_DIR}/bin/no-collect@sfx@)
callsnap_test_library(walk_without_collect SOURCES tests/windows/walk_without_collect.cpp
  DEFINES ZELNOR_CALLSNAP_BUILDING
  PROPERTIES OUTPUT_NAME zelnor_callsnap_walk@sfx@
    RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin/no-collect@sfx@
    ARCHIVE_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/lib/no-collect@sfx@)

# The symbolising DLL: a probe DLL with its PDB, loaded late and unloaded,
# and the same DLL without one (exported names only), built with its own
# flags and shipped without its PDB (the generator's configuration may link
# with /DEBUG).
callsnap_test_library(symbols_probe SOURCES tests/windows/symbols_probe.cpp)
callsnap_test_library(nopdb_probe SOURCES tests/windows/symbols_probe.cpp FLAGS_OF none
  INCLUDES ${PROJECT_SOURCE_DIR}/src
  COMPILE_OPTIONS /O2 /Oy- /W4 /WX
  PROPERTIES MSVC_RUNTIME_LIBRARY MultiThreadedDLL
  POST_BUILD ${CMAKE_COMMAND} -E rm -f $<TARGET_FILE_DIR:nopdb_probe@sfx@>/nopdb_probe@sfx@.pdb)
callsnap_test(symbols_checks SOURCES tests/windows/symbols_checks.cpp ${harness}
  DEFINES SYMBOLS_PROBE_DLL="symbols_probe@sfx@.dll" NOPDB_PROBE_DLL="nopdb_probe@sfx@.dll"
  LIBS zelnor_callsnap_symbols@sfx@
  DEPENDS symbols_probe@sfx@ nopdb_probe@sfx@)

# The uncaught-exception and crash reports, from a child process with the
# throw capture.
callsnap_test(report_child NO_TEST SOURCES tests/windows/report_child.cpp tests/windows/check.cpp
  LIBS zelnor_callsnap_symbols@sfx@ zelnor_callsnap_onthrow@sfx@ zelnor_callsnap_walk@sfx@)
callsnap_test(report_checks SOURCES tests/windows/report_checks.cpp tests/windows/check.cpp
  DEFINES REPORT_CHILD="report_child@sfx@.exe"
  DEPENDS report_child@sfx@)

# The demo prints traces with functions, files and lines.
if(TARGET callsnap_demo)
  callsnap_windows_check(demo callsnap_demo)
  set_tests_properties(demo PROPERTIES PASS_REGULAR_EXPRESSION
    "in demo::open_database at [^\r\n]*demo_windows.cpp:[0-9]+ \\(callsnap_demo.exe\\)\r?\n#[0-9]+ [^\r\n]* in demo::start_service at [^\r\n]*demo_windows.cpp:[0-9]+ ")
endif()

if(TARGET zelnor_callsnap_null-dbg)
  add_executable(null_check tests/windows/null_check.cpp tests/windows/check.cpp)
  callsnap_configure(null_check dbg)
  target_link_libraries(null_check PRIVATE zelnor_callsnap_null-dbg)
  callsnap_windows_check(null_check null_check)
endif()

callsnap_windows_checks_done()
