# The Windows null backend with mingw-w64 (GNU C++ ABI and its own C++
# library, which the null backend's std::string needs). Linked statically to
# the GNU runtime, so the DLL needs no other DLL of the toolchain. The checks
# run as for the clang-cl builds (wine.cmake).
#
# Set CALLSNAP_MINGW_TARGET (i686-w64-mingw32 or x86_64-w64-mingw32) before
# including this file.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 10.0)
if(CALLSNAP_MINGW_TARGET MATCHES "^i686")
  set(CMAKE_SYSTEM_PROCESSOR X86)
else()
  set(CMAKE_SYSTEM_PROCESSOR AMD64)
endif()
set(CMAKE_C_COMPILER ${CALLSNAP_MINGW_TARGET}-gcc)
set(CMAKE_CXX_COMPILER ${CALLSNAP_MINGW_TARGET}-g++)
set(CMAKE_RC_COMPILER ${CALLSNAP_MINGW_TARGET}-windres)
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/wine.cmake)
