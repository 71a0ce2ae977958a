# How the Windows checks of a build on Linux run: under Wine, in a prefix of
# the build's own, made by the checks' first step (CALLSNAP_WINDOWS_TEST_SETUP).
# x86 programs need 32-bit Wine, which a host whose kernel runs no 32-bit
# programs cannot start: there they run in one batch in an emulated x86-64
# guest that can (scripts/x86-guest). Configure with -DCALLSNAP_WINDOWS_GUEST=
# to use the host's own 32-bit Wine instead.
#
# Set CMAKE_SYSTEM_PROCESSOR (X86 or AMD64) before including this file.
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "X86")
  set(wine_loader wine)
  set(wine_arch win32)
  get_filename_component(callsnap_root ${CMAKE_CURRENT_LIST_DIR}/../.. ABSOLUTE)
  set(CALLSNAP_WINDOWS_GUEST ${callsnap_root}/scripts/x86-guest CACHE STRING
    "Runner of the emulated x86 guest; empty to run the checks under the host's Wine")
else()
  set(wine_loader wine64)
  set(wine_arch win64)
endif()
# Debian keeps the loaders themselves out of PATH.
find_program(CALLSNAP_WINE_LOADER NAMES ${wine_loader} PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(CALLSNAP_WINE_LOADER NAMES ${wine_loader} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR env -u DISPLAY WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
  WINEPREFIX=${CMAKE_BINARY_DIR}/wine-prefix WINEARCH=${wine_arch} ${CALLSNAP_WINE_LOADER})
set(CALLSNAP_WINDOWS_TEST_SETUP ${CMAKE_CROSSCOMPILING_EMULATOR} wineboot --init)

# Tools from the host; libraries and headers only from the target.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
