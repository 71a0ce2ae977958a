# Install rules: every deliverable with its SONAME links, callsnap-symbolize, the public headers,
# a relocatable CMake package (find_package(zelnor_callsnap [COMPONENTS ...]))
# with the umbrella target zelnor::callsnap, one pkg-config file per
# deliverable and zelnor_callsnap.pc for the umbrella, the user docs, and
# (at top level only) a Debian package through CPack.
include(CMakePackageConfigHelpers)

set(CALLSNAP_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zelnor_callsnap)
get_property(callsnap_deliverables GLOBAL PROPERTY CALLSNAP_DELIVERABLES)

# The hooking libraries' development links are linker scripts (below), so
# their symbolic ones are not installed.
set(callsnap_scripted "")
if(NOT WIN32)
  foreach(name IN LISTS callsnap_deliverables)
    if(name MATCHES "^zelnor_callsnap_(onthrow|origin|profile)(-dbg)?$")
      list(APPEND callsnap_scripted ${name})
    endif()
  endforeach()
endif()
set(callsnap_linked ${callsnap_deliverables})
list(REMOVE_ITEM callsnap_linked ${callsnap_scripted})
install(TARGETS ${callsnap_linked} zelnor_callsnap EXPORT zelnor_callsnap_targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
if(callsnap_scripted)
  install(TARGETS ${callsnap_scripted} EXPORT zelnor_callsnap_targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_SKIP)
endif()

# callsnap_install_link_script(<library> <export it is kept by> <walking backend>):
# lib<library>.so, the development link that -l<library> finds, as a GNU ld
# script (as glibc's libc.so is): a tiny object whose one undefined
# reference to <export> keeps the library needed under --as-needed (which
# the program's own references, weak or none at all, would not), the library
# itself, and the walking backend it binds, so that a program calling
# collect links with -l<library> alone. Unlike
# -Wl,--push-state,--no-as-needed ... -Wl,--pop-state around -l<library>,
# it has no words that pkg-config could merge when modules are combined, and
# it serves a plain -l on a toolchain whose default is --as-needed too.
function(callsnap_install_link_script library keep_symbol walk)
  set(keep ${library}-keep)
  if(NOT TARGET ${keep})
    add_library(${keep} OBJECT ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/package/keep_linked.c)
    target_compile_definitions(${keep} PRIVATE CALLSNAP_KEEP_SYMBOL=${keep_symbol})
    # It goes into the user's program: none of this build's own options
    # (a sanitizer's among them); unmarked, though, it would unmark the
    # program for CET (callsnap.cmake).
    set_target_properties(${keep} PROPERTIES COMPILE_OPTIONS "")
    callsnap_control_flow_protection(${keep})
  endif()
  install(FILES $<TARGET_OBJECTS:${keep}> DESTINATION ${CMAKE_INSTALL_LIBDIR}/zelnor_callsnap
    RENAME ${library}_keep.o)
  set(soname lib${library}.so.${PROJECT_VERSION_MAJOR})
  set(walk_soname lib${walk}.so.${PROJECT_VERSION_MAJOR})
  file(WRITE ${PROJECT_BINARY_DIR}/package/lib${library}.so
    "/* GNU ld script: ${library}, kept linked under --as-needed by the\n"
    "   object's undefined reference to ${keep_symbol}, with its walking backend. */\n"
    "INPUT(zelnor_callsnap/${library}_keep.o ${soname} AS_NEEDED(${walk_soname}))\n")
  install(FILES ${PROJECT_BINARY_DIR}/package/lib${library}.so DESTINATION ${CMAKE_INSTALL_LIBDIR})
endfunction()
# The crash report's symbolizer, which the symbolising library looks for
# in bin/ beside its own directory.
install(TARGETS callsnap-symbolize RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/zelnor DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT zelnor_callsnap_targets NAMESPACE zelnor::
  DESTINATION ${CALLSNAP_CMAKE_DIR} FILE zelnor_callsnap-targets.cmake)
# The package's components: each deliverable by its name without the
# zelnor_callsnap_ prefix and configuration suffix.
set(CALLSNAP_COMPONENTS "")
foreach(name IN LISTS callsnap_deliverables)
  string(REGEX REPLACE "^zelnor_callsnap_|-dbg$" "" component ${name})
  string(REPLACE "-" "_" component ${component})
  list(APPEND CALLSNAP_COMPONENTS ${component})
endforeach()
list(REMOVE_DUPLICATES CALLSNAP_COMPONENTS)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/package/zelnor_callsnap-config.cmake.in
  ${PROJECT_BINARY_DIR}/package/zelnor_callsnap-config.cmake
  INSTALL_DESTINATION ${CALLSNAP_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/zelnor_callsnap-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/zelnor_callsnap-config.cmake
  ${PROJECT_BINARY_DIR}/package/zelnor_callsnap-config-version.cmake
  DESTINATION ${CALLSNAP_CMAKE_DIR})

# pkg-config, relocatable: each file finds the prefix from its own place.
file(RELATIVE_PATH CALLSNAP_PC_TO_PREFIX /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
foreach(name IN LISTS callsnap_deliverables)
  set(CALLSNAP_PC_NAME ${name})
  set(CALLSNAP_PC_REQUIRES "")
  set(CALLSNAP_PC_LIBS -l${name})
  if(name MATCHES "^zelnor_callsnap_onthrow-static(.*)$")
    # The archive, whole, with the options that send the program's throws
    # through it.
    set(CALLSNAP_PC_REQUIRES zelnor_callsnap_walk-static${CMAKE_MATCH_1})
    list(JOIN CALLSNAP_WRAP_LINK_OPTIONS " " CALLSNAP_PC_LIBS)
    set(CALLSNAP_PC_LIBS "${CALLSNAP_PC_LIBS} -l${name}")
    set(CALLSNAP_PC_DESCRIPTION "Stack traces of thrown C++ exceptions, for programs with a static C++ runtime")
  elseif(name MATCHES "^zelnor_callsnap_origin-static(.*)$")
    set(CALLSNAP_PC_REQUIRES zelnor_callsnap_walk-static${CMAKE_MATCH_1})
    list(JOIN CALLSNAP_ORIGIN_WRAP_LINK_OPTIONS " " CALLSNAP_PC_LIBS)
    set(CALLSNAP_PC_LIBS "${CALLSNAP_PC_LIBS} -l${name}")
    set(CALLSNAP_PC_DESCRIPTION "Where C++ exceptions were first thrown, for programs with a static C++ runtime")
  elseif(name MATCHES "^zelnor_callsnap_symbols-static")
    # libdw's own pkg-config file gives its static dependencies (--static).
    set(CALLSNAP_PC_REQUIRES libdw)
    set(CALLSNAP_PC_DESCRIPTION "Names, files and lines of captured frames, as an archive")
  elseif(name MATCHES "^zelnor_callsnap_onthrow(.*)$")
    # Kept even under --as-needed by its development link (a linker script,
    # above), with the walking backend it binds: a plain -l, which pkg-config
    # never merges with another module's words.
    set(CALLSNAP_PC_REQUIRES zelnor_callsnap_walk${CMAKE_MATCH_1})
    callsnap_install_link_script(${name} zelnor_callsnap_impl_ref_capture_callsnaps_at_throw
      zelnor_callsnap_walk${CMAKE_MATCH_1})
    set(CALLSNAP_PC_DESCRIPTION "Stack traces of thrown C++ exceptions")
  elseif(name MATCHES "^zelnor_callsnap_origin(.*)$")
    set(CALLSNAP_PC_REQUIRES zelnor_callsnap_walk${CMAKE_MATCH_1})
    callsnap_install_link_script(${name} zelnor_callsnap_origin_counts zelnor_callsnap_walk${CMAKE_MATCH_1})
    set(CALLSNAP_PC_DESCRIPTION "Where C++ exceptions were first thrown, across threads")
  elseif(name MATCHES "^zelnor_callsnap_profile(.*)$")
    # A program that only sets CALLSNAP_PROFILE calls none of its functions:
    # kept the same way.
    set(CALLSNAP_PC_REQUIRES zelnor_callsnap_walk${CMAKE_MATCH_1})
    callsnap_install_link_script(${name} zelnor_callsnap_profile_snapshot zelnor_callsnap_walk${CMAKE_MATCH_1})
    set(CALLSNAP_PC_DESCRIPTION "Every C++ throw counted by its throw-site trace")
  elseif(name MATCHES "^zelnor_callsnap_walk")
    set(CALLSNAP_PC_DESCRIPTION "Capture of the calling thread's return addresses")
  elseif(name MATCHES "^zelnor_callsnap_null")
    set(CALLSNAP_PC_DESCRIPTION "Capture backend that captures and decodes nothing")
  else()
    set(CALLSNAP_PC_DESCRIPTION "Names, files and lines of captured frames")
  endif()
  configure_file(${CMAKE_CURRENT_LIST_DIR}/package/deliverable.pc.in
    ${PROJECT_BINARY_DIR}/package/${name}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/package/${name}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
# The umbrella: the throw capture (with its walking backend) and the
# symbolising library, release configuration.
set(CALLSNAP_PC_NAME zelnor_callsnap)
set(CALLSNAP_PC_REQUIRES "zelnor_callsnap_onthrow zelnor_callsnap_symbols")
set(CALLSNAP_PC_LIBS "")
set(CALLSNAP_PC_DESCRIPTION "Stack traces of thrown C++ exceptions, with names, files and lines")
configure_file(${CMAKE_CURRENT_LIST_DIR}/package/deliverable.pc.in
  ${PROJECT_BINARY_DIR}/package/zelnor_callsnap.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/zelnor_callsnap.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The notes link to each other, so all of them go.
file(GLOB callsnap_notes ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${callsnap_notes} DESTINATION ${CMAKE_INSTALL_DOCDIR})

# A parent project that builds callsnap as its part packages itself.
if(NOT PROJECT_IS_TOP_LEVEL)
  return()
endif()
# cpack -G DEB: one package with both configurations, the headers and the
# package files; its dependencies come from dpkg-shlibdeps.
set(CPACK_PACKAGE_NAME zelnor-callsnap)
set(CPACK_PACKAGE_VENDOR zelnor)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_CONTACT "callsnap maintainers <maintainers@users.noreply.c-seed-bbb64143.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A shlibs file and the ldconfig trigger, as a Debian library package has.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
include(CPack)
