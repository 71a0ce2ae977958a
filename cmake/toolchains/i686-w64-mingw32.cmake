# The Windows x86 null backend with mingw-w64 (see windows-mingw.cmake).
set(CALLSNAP_MINGW_TARGET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/windows-mingw.cmake)
