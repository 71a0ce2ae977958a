# Every deliverable is built in both configurations side by side in one tree:
# "dbg" (-O0 -g, name suffix -dbg) and "rel" (-O2 -DNDEBUG, no suffix).
# Each target carries its configuration's flags itself, whatever
# CMAKE_BUILD_TYPE says: the per-build-type defaults are cleared for this
# project's directories (a parent project keeps its own), and a target's own
# flags come after CMAKE_CXX_FLAGS, so they win over a user's -O or -DNDEBUG.
# Code that must know the configuration reads CALLSNAP_CONFIG_DEBUG (1 or 0).
#
# callsnap_library() and callsnap_test() make one target per configuration
# from one description, on Linux and on Windows. In their arguments the text
# @sfx@ stands for the configuration's suffix ("-dbg" or nothing), so that
# zelnor_callsnap_walk@sfx@ names the walking backend of the same
# configuration, and @other_sfx@ for the other configuration's.
set(CALLSNAP_CONFIGS dbg rel)
foreach(lang C CXX)
  foreach(type DEBUG RELEASE RELWITHDEBINFO MINSIZEREL)
    set(CMAKE_${lang}_FLAGS_${type} "")
  endforeach()
endforeach()
include(${CMAKE_CURRENT_LIST_DIR}/sources.cmake)

# The sanitizers a build is instrumented with, everything in it included
# (GoogleTest too): a list of -fsanitize= names, e.g. "address;undefined" or
# "thread". Some tests leave out or adapt what a sanitizer cannot run.
set(CALLSNAP_SANITIZER "" CACHE STRING "Sanitizers to build everything with: e.g. address;undefined, thread, or empty")
if(CALLSNAP_SANITIZER)
  list(JOIN CALLSNAP_SANITIZER "," callsnap_sanitize)
  add_compile_options(-fsanitize=${callsnap_sanitize})
  add_link_options(-fsanitize=${callsnap_sanitize})
  if("undefined" IN_LIST CALLSNAP_SANITIZER)
    # A finding stops the program, so that its test fails.
    add_compile_options(-fno-sanitize-recover=all)
    add_link_options(-fno-sanitize-recover=all)
  endif()
endif()

function(callsnap_suffix config out)
  if(config STREQUAL "dbg")
    set(${out} "-dbg" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

# callsnap_configure(<target> <dbg|rel>): the configuration's own flags.
function(callsnap_configure target config)
  if(MSVC)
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
    return()
  endif()
  if(config STREQUAL "dbg")
    target_compile_options(${target} PRIVATE -O0 -g -UNDEBUG -DCALLSNAP_CONFIG_DEBUG=1)
  else()
    target_compile_options(${target} PRIVATE -O2 -DNDEBUG -DCALLSNAP_CONFIG_DEBUG=0)
  endif()
  target_compile_options(${target} PRIVATE -fno-omit-frame-pointer -Wall -Wextra)
endfunction()

# callsnap_no_cxx_runtime(<target>): the target needs no C++ runtime library
# at run time, so a program of either runtime (libstdc++ or libc++) loads
# it, and it never answers for a runtime the program does not use: no
# exceptions or RTTI (nothing in it throws), C linkage.
function(callsnap_no_cxx_runtime target)
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti -fasynchronous-unwind-tables)
  set_target_properties(${target} PROPERTIES LINKER_LANGUAGE C)
endfunction()

# callsnap_control_flow_protection(<target>): every object of a deliverable
# carries end-branches and says it is fit for indirect-branch tracking and
# shadow stacks (the hooks' trampolines too: linux_hooks.h). The linker marks
# a library only when every object it links is marked, start files included,
# so a system whose start files are not (Debian 12's crti.o) gets an
# unmarked library, never a false mark.
function(callsnap_control_flow_protection target)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|i.86)$" OR CMAKE_SIZEOF_VOID_P EQUAL 4)
    target_compile_options(${target} PRIVATE -fcf-protection=full)
  endif()
endfunction()

# callsnap_each_config(<configs> <out>): the configurations asked for, both
# when none are named.
macro(callsnap_each_config configs out)
  set(${out} ${configs})
  if(NOT ${out})
    set(${out} ${CALLSNAP_CONFIGS})
  endif()
endmacro()

# callsnap_for_config(<config> <out> <arguments...>): the arguments with
# @sfx@ and @other_sfx@ replaced for the configuration; sets sfx too.
macro(callsnap_for_config config out)
  callsnap_suffix(${config} sfx)
  if(config STREQUAL "dbg")
    callsnap_suffix(rel other_sfx)
  else()
    callsnap_suffix(dbg other_sfx)
  endif()
  string(REPLACE "@sfx@" "${sfx}" ${out} "${ARGN}")
  string(REPLACE "@other_sfx@" "${other_sfx}" ${out} "${${out}}")
endmacro()

# callsnap_library(<name> SOURCES <files...> [MAP <version script>]
#   [CONFIGS dbg|rel...] [STATIC] [NO_CXX_RUNTIME] [KEEP_LINKED]
#   [PUBLIC <libs...>] [PRIVATE <libs...>] [DEFINES <...>] [INCLUDES <dirs...>]
#   [LINK_OPTIONS <...>] [INTERFACE_LINK_OPTIONS <...>] [OUTPUT_DIRECTORY <dir>])
# A deliverable, <name>-dbg and <name> (or the CONFIGS named), each exporting
# exactly what its version script (Linux) or ZELNOR_CALLSNAP_API (Windows)
# says. zelnor_callsnap_walk-dbg is zelnor::callsnap_walk_dbg to consumers,
# in this tree and in the installed package. KEEP_LINKED: a consumer keeps
# the library even under --as-needed (the hooking libraries work only while
# they precede the C++ runtime in the lookup scope).
function(callsnap_library name)
  set(options STATIC NO_CXX_RUNTIME KEEP_LINKED)
  set(values MAP OUTPUT_DIRECTORY)
  set(lists SOURCES CONFIGS PUBLIC PRIVATE DEFINES INCLUDES LINK_OPTIONS INTERFACE_LINK_OPTIONS)
  cmake_parse_arguments(ARG "${options}" "${values}" "${lists}" ${ARGN})
  callsnap_each_config("${ARG_CONFIGS}" configs)
  foreach(config IN LISTS configs)
    callsnap_for_config(${config} args ${ARGN})
    cmake_parse_arguments(ARG "${options}" "${values}" "${lists}" ${args})
    set(target ${name}${sfx})
    string(REGEX REPLACE "^zelnor_" "" export_name ${target})
    string(REPLACE "-" "_" export_name ${export_name})
    if(ARG_STATIC)
      add_library(${target} STATIC ${ARG_SOURCES})
    else()
      add_library(${target} SHARED ${ARG_SOURCES})
    endif()
    add_library(zelnor::${export_name} ALIAS ${target})
    set_property(GLOBAL APPEND PROPERTY CALLSNAP_DELIVERABLES ${target})
    if(MSVC)
      callsnap_configure(${target} ${config})
      target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/include)
      target_compile_definitions(${target} PRIVATE ZELNOR_CALLSNAP_BUILDING ${ARG_DEFINES})
      target_link_libraries(${target} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
      target_link_options(${target} PRIVATE ${ARG_LINK_OPTIONS})
      set_target_properties(${target} PROPERTIES EXPORT_NAME ${export_name})
      continue()
    endif()
    callsnap_configure(${target} ${config})
    if(ARG_NO_CXX_RUNTIME)
      callsnap_no_cxx_runtime(${target})
    endif()
    callsnap_control_flow_protection(${target})
    target_include_directories(${target}
      PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>
      PRIVATE ${PROJECT_SOURCE_DIR}/src ${ARG_INCLUDES})
    target_compile_definitions(${target} PRIVATE ZELNOR_CALLSNAP_BUILDING ${ARG_DEFINES})
    set_target_properties(${target} PROPERTIES
      CXX_VISIBILITY_PRESET hidden
      VISIBILITY_INLINES_HIDDEN ON
      EXPORT_NAME ${export_name})
    # Debug information names sources relative to the source tree, so that an
    # installed library carries no path of the machine that built it. The
    # compile directory (the target's build directory) is ".", so that a
    # source name joined to it, as readers of DWARF join a relative one,
    # stays the name relative to the source tree. (The longest prefix is
    # given last: gcc and clang both apply it first.)
    target_compile_options(${target} PRIVATE
      -ffile-prefix-map=${PROJECT_SOURCE_DIR}/= -ffile-prefix-map=${PROJECT_BINARY_DIR}=build
      -ffile-prefix-map=${CMAKE_CURRENT_BINARY_DIR}=.)
    target_link_libraries(${target} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
    target_link_options(${target} INTERFACE ${ARG_INTERFACE_LINK_OPTIONS})
    if(ARG_KEEP_LINKED)
      target_link_options(${target} INTERFACE
        "SHELL:-Wl,--push-state,--no-as-needed $<BUILD_INTERFACE:$<TARGET_FILE:${target}>>$<INSTALL_INTERFACE:$<TARGET_FILE:zelnor::${export_name}>> -Wl,--pop-state")
    endif()
    if(ARG_OUTPUT_DIRECTORY)
      set_target_properties(${target} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${ARG_OUTPUT_DIRECTORY})
    endif()
    if(NOT ARG_STATIC)
      set_target_properties(${target} PROPERTIES
        LINK_DEPENDS ${ARG_MAP}
        VERSION ${PROJECT_VERSION}
        SOVERSION ${PROJECT_VERSION_MAJOR}
        INSTALL_RPATH "$ORIGIN")
      # Bind every import at load, and refuse to link with anything unresolved.
      target_link_options(${target} PRIVATE
        -Wl,--version-script=${ARG_MAP} -Wl,--no-undefined -Wl,-z,now)
    endif()
    target_link_options(${target} PRIVATE ${ARG_LINK_OPTIONS})
  endforeach()
endfunction()

# callsnap_umbrella(): zelnor::callsnap, the common case in one name: the
# throw capture with its walking backend and the symbolising library, release
# configuration.
function(callsnap_umbrella)
  add_library(zelnor_callsnap INTERFACE)
  target_link_libraries(zelnor_callsnap INTERFACE
    zelnor_callsnap_onthrow zelnor_callsnap_walk zelnor_callsnap_symbols)
  set_target_properties(zelnor_callsnap PROPERTIES EXPORT_NAME callsnap)
  add_library(zelnor::callsnap ALIAS zelnor_callsnap)
endfunction()

# callsnap_test(<name> SOURCES <files...> [CONFIGS dbg|rel...]
#   [LIBS <libs...>] [DEFINES <...>] [INCLUDES <dirs...>] [COMPILE_OPTIONS <...>]
#   [LINK_OPTIONS <...>] [DEPENDS <targets...>] [FLAGS_OF dbg|rel] [NO_GTEST]
#   [NO_RDYNAMIC] [LABELS <labels...>] [ENVIRONMENT <var=value...>]
#   [ARGS <arguments...>] [COMMAND <command...>] [NO_TEST]
#   [PROPERTIES <property> <value>...] [POST_BUILD <command...>])
# A test program, <name>-dbg and <name> (or the CONFIGS named), each built in
# its configuration (or with the flags of FLAGS_OF; "none": the target's own
# flags only) and registered with CTest unless NO_TEST (on Windows as a check
# program: cmake/windows_checks.cmake). COMMAND replaces the default command
# line, the program with ARGS. Linux test programs link GoogleTest unless
# NO_GTEST, and name their own functions through dladdr (-rdynamic) unless
# NO_RDYNAMIC. An argument that holds a list is split into its items, as
# everywhere in CMake: pass a command line as one string.
function(callsnap_test name)
  get_property(index_off_deferred DIRECTORY PROPERTY CALLSNAP_INDEX_OFF_DEFERRED)
  if(NOT index_off_deferred)
    set_property(DIRECTORY PROPERTY CALLSNAP_INDEX_OFF_DEFERRED ON)
    cmake_language(DEFER CALL callsnap_tests_without_index)
  endif()
  set(options NO_GTEST NO_RDYNAMIC LIBRARY NO_TEST)
  set(lists SOURCES CONFIGS LIBS DEFINES INCLUDES COMPILE_OPTIONS LINK_OPTIONS DEPENDS LABELS ENVIRONMENT ARGS COMMAND
    PROPERTIES POST_BUILD)
  cmake_parse_arguments(ARG "${options}" "FLAGS_OF" "${lists}" ${ARGN})
  callsnap_each_config("${ARG_CONFIGS}" configs)
  foreach(config IN LISTS configs)
    callsnap_for_config(${config} args ${ARGN})
    cmake_parse_arguments(ARG "${options}" "FLAGS_OF" "${lists}" ${args})
    set(target ${name}${sfx})
    if(ARG_LIBRARY)
      add_library(${target} SHARED ${ARG_SOURCES})
    else()
      add_executable(${target} ${ARG_SOURCES})
    endif()
    if(ARG_FLAGS_OF STREQUAL "none")
    elseif(ARG_FLAGS_OF)
      callsnap_configure(${target} ${ARG_FLAGS_OF})
    else()
      callsnap_configure(${target} ${config})
    endif()
    if(NOT WIN32 AND NOT ARG_NO_GTEST)
      target_include_directories(${target} PRIVATE
        ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
      list(APPEND ARG_LIBS GTest::gtest GTest::gtest_main ${CMAKE_DL_LIBS} Threads::Threads)
    endif()
    target_include_directories(${target} PRIVATE ${ARG_INCLUDES})
    target_compile_definitions(${target} PRIVATE ${ARG_DEFINES})
    target_compile_options(${target} PRIVATE ${ARG_COMPILE_OPTIONS})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS})
    if(NOT WIN32 AND NOT ARG_NO_RDYNAMIC)
      target_link_options(${target} PRIVATE -rdynamic)
    endif()
    target_link_options(${target} PRIVATE ${ARG_LINK_OPTIONS})
    if(ARG_DEPENDS)
      add_dependencies(${target} ${ARG_DEPENDS})
    endif()
    if(ARG_PROPERTIES)
      set_target_properties(${target} PROPERTIES ${ARG_PROPERTIES})
    endif()
    if(ARG_POST_BUILD)
      add_custom_command(TARGET ${target} POST_BUILD COMMAND ${ARG_POST_BUILD})
    endif()
    if(ARG_LIBRARY OR ARG_NO_TEST)
      continue()
    elseif(WIN32)
      callsnap_windows_check(${target} ${target})
    else()
      if(NOT ARG_COMMAND)
        set(ARG_COMMAND ${target} ${ARG_ARGS})
      endif()
      add_test(NAME ${target} COMMAND ${ARG_COMMAND})
    endif()
    if(ARG_LABELS)
      set_tests_properties(${target} PROPERTIES LABELS "${ARG_LABELS}")
    endif()
    if(ARG_ENVIRONMENT)
      set_tests_properties(${target} PROPERTIES ENVIRONMENT "${ARG_ENVIRONMENT}")
    endif()
  endforeach()
endfunction()

# callsnap_test_library(<name> SOURCES ... [the arguments of callsnap_test]):
# a shared library of the tests in each configuration, which no test runs by
# itself.
function(callsnap_test_library name)
  callsnap_test(${name} LIBRARY NO_TEST NO_GTEST NO_RDYNAMIC ${ARGN})
endfunction()

# callsnap_tests_without_index(): every test of the current directory runs
# with the on-disk index turned off (CALLSNAP_INDEX_DIR=off), children and
# callsnap-symbolize included, so that no test reads or writes the user's
# cache. callsnap_test defers it to the end of each directory that adds a
# test, so tests added there by add_test are covered too. The index's own
# tests choose private directories themselves.
function(callsnap_tests_without_index)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(test IN LISTS tests)
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT CALLSNAP_INDEX_DIR=off)
  endforeach()
endfunction()
