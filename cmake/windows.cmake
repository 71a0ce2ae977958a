# Windows build with MSVC (or clang-cl) and the Windows SDK: both
# configurations side by side in one tree, as on Linux. The debug
# deliverables bind the debug runtime (VCRUNTIME140D, ucrtbased), the release
# ones the release runtime. The start-up layer in src/platform/windows/ is not
# used here: the MSVC runtime provides start-up, atexit and thread-local
# storage itself.
#
# With mingw-w64 (GNU C++ ABI, no __current_exception) only the null backend
# is built.

set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)

if(NOT MSVC)
  add_library(zelnor_callsnap_null-dbg SHARED ${CALLSNAP_NULL_SOURCES})
  target_include_directories(zelnor_callsnap_null-dbg PUBLIC ${PROJECT_SOURCE_DIR}/include
    PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_definitions(zelnor_callsnap_null-dbg PRIVATE ZELNOR_CALLSNAP_BUILDING)
  target_compile_options(zelnor_callsnap_null-dbg PRIVATE -O0 -g -fno-omit-frame-pointer)
  set_target_properties(zelnor_callsnap_null-dbg PROPERTIES PREFIX "")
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
  target_compile_options(${target} PRIVATE /Oy- /EHsc /W4 /permissive-)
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

foreach(config IN LISTS CALLSNAP_CONFIGS)
  callsnap_suffix(${config} sfx)
  callsnap_windows_library(zelnor_callsnap_walk${sfx} ${config}
    SOURCES ${CALLSNAP_WALK_SOURCES})
  callsnap_windows_library(zelnor_callsnap_onthrow${sfx} ${config}
    SOURCES ${CALLSNAP_ONTHROW_LOGIC} src/platform/windows.cpp)
  # collect is imported by name from the walking backend of the same
  # configuration: without it the loader refuses the DLL.
  target_link_libraries(zelnor_callsnap_onthrow${sfx} PRIVATE zelnor_callsnap_walk${sfx})
endforeach()

callsnap_windows_library(zelnor_callsnap_null-dbg dbg
  SOURCES ${CALLSNAP_NULL_SOURCES})

if(CALLSNAP_TESTS)
  enable_testing()
  set(harness tests/windows/check.cpp tests/windows/support.cpp)
  foreach(config IN LISTS CALLSNAP_CONFIGS)
    callsnap_suffix(${config} sfx)

    add_executable(onthrow_checks${sfx} tests/windows/onthrow_checks.cpp ${harness})
    callsnap_windows_configure(onthrow_checks${sfx} ${config})
    target_link_libraries(onthrow_checks${sfx} PRIVATE zelnor_callsnap_walk${sfx} zelnor_callsnap_onthrow${sfx})
    add_test(NAME onthrow_checks${sfx} COMMAND onthrow_checks${sfx})

    add_executable(load_checks${sfx} tests/windows/load_checks.cpp ${harness})
    callsnap_windows_configure(load_checks${sfx} ${config})
    target_compile_definitions(load_checks${sfx} PRIVATE
      ONTHROW_DLL="zelnor_callsnap_onthrow${sfx}.dll" WALK_DLL="zelnor_callsnap_walk${sfx}.dll")
    # Loaded at run time, so only an ordering dependency.
    add_dependencies(load_checks${sfx} zelnor_callsnap_onthrow${sfx})
    add_test(NAME load_checks${sfx} COMMAND load_checks${sfx})
  endforeach()
endif()
