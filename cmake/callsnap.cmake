# Every deliverable is built in both configurations side by side in one tree:
# "dbg" (-O0 -g, name suffix -dbg) and "rel" (-O2 -DNDEBUG, no suffix).
set(CALLSNAP_CONFIGS dbg rel)

function(callsnap_suffix config out)
  if(config STREQUAL "dbg")
    set(${out} "-dbg" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

function(callsnap_configure target config)
  if(config STREQUAL "dbg")
    target_compile_options(${target} PRIVATE -O0 -g)
  else()
    target_compile_options(${target} PRIVATE -O2 -DNDEBUG)
  endif()
  target_compile_options(${target} PRIVATE -fno-omit-frame-pointer -Wall -Wextra)
endfunction()

# callsnap_library(<name> <config> MAP <version script> SOURCES <files...>)
function(callsnap_library name config)
  cmake_parse_arguments(ARG "" "MAP" "SOURCES" ${ARGN})
  add_library(${name} SHARED ${ARG_SOURCES})
  callsnap_configure(${name} ${config})
  target_include_directories(${name}
    PUBLIC ${PROJECT_SOURCE_DIR}/include
    PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_definitions(${name} PRIVATE ZELNOR_CALLSNAP_BUILDING)
  set_target_properties(${name} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS ${ARG_MAP})
  # Bind every import at load, and refuse to link with anything unresolved.
  target_link_options(${name} PRIVATE
    -Wl,--version-script=${ARG_MAP} -Wl,--no-undefined -Wl,-z,now)
endfunction()
