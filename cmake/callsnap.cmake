# Every deliverable is built in both configurations side by side in one tree:
# "dbg" (-O0 -g, name suffix -dbg) and "rel" (-O2 -DNDEBUG, no suffix).
# Each target carries its configuration's flags itself, whatever
# CMAKE_BUILD_TYPE says: the per-build-type defaults are cleared for this
# project's directories (a parent project keeps its own), and a target's own
# flags come after CMAKE_CXX_FLAGS, so they win over a user's -O or -DNDEBUG.
# Code that must know the configuration reads CALLSNAP_CONFIG_DEBUG (1 or 0).
set(CALLSNAP_CONFIGS dbg rel)
foreach(lang C CXX)
  foreach(type DEBUG RELEASE RELWITHDEBINFO MINSIZEREL)
    set(CMAKE_${lang}_FLAGS_${type} "")
  endforeach()
endforeach()
include(${CMAKE_CURRENT_LIST_DIR}/sources.cmake)

function(callsnap_suffix config out)
  if(config STREQUAL "dbg")
    set(${out} "-dbg" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

function(callsnap_configure target config)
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

# callsnap_library(<name> <config> MAP <version script> SOURCES <files...>
#                  [NO_CXX_RUNTIME])
function(callsnap_library name config)
  cmake_parse_arguments(ARG "NO_CXX_RUNTIME" "MAP" "SOURCES" ${ARGN})
  add_library(${name} SHARED ${ARG_SOURCES})
  callsnap_configure(${name} ${config})
  if(ARG_NO_CXX_RUNTIME)
    callsnap_no_cxx_runtime(${name})
  endif()
  callsnap_control_flow_protection(${name})
  target_include_directories(${name}
    PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>
    PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_definitions(${name} PRIVATE ZELNOR_CALLSNAP_BUILDING)
  # zelnor_callsnap_walk-dbg is zelnor::callsnap_walk_dbg to consumers, in
  # this tree and in the installed package.
  string(REGEX REPLACE "^zelnor_" "" export_name ${name})
  string(REPLACE "-" "_" export_name ${export_name})
  set_target_properties(${name} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS ${ARG_MAP}
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    EXPORT_NAME ${export_name}
    INSTALL_RPATH "$ORIGIN")
  add_library(zelnor::${export_name} ALIAS ${name})
  # Debug information names sources relative to the source tree, so that an
  # installed library carries no path of the machine that built it.
  target_compile_options(${name} PRIVATE
    -ffile-prefix-map=${PROJECT_SOURCE_DIR}/= -ffile-prefix-map=${PROJECT_BINARY_DIR}=build)
  set_property(GLOBAL APPEND PROPERTY CALLSNAP_DELIVERABLES ${name})
  # Bind every import at load, and refuse to link with anything unresolved.
  target_link_options(${name} PRIVATE
    -Wl,--version-script=${ARG_MAP} -Wl,--no-undefined -Wl,-z,now)
endfunction()
