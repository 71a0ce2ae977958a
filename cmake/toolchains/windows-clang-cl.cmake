# Windows DLLs built on Linux as an MSVC build would build them: clang-cl
# and lld-link, against Wine's headers and import libraries. The project's
# MSVC branch (cmake/windows.cmake) then defines the same targets as on
# Windows; what this file changes is only where the compiler, the headers
# and the libraries come from, and what stands in for the parts of the MSVC
# runtime that Wine does not ship:
#
# - no start-up objects: every module links the small layer in
#   msvc-startup/ (initialisers, atexit, thread-local storage, entry points);
# - no debug runtime: the -dbg modules bind the release runtime DLLs;
# - no C++ standard library headers: the null backend, which needs
#   std::string, is built by mingw-w64 instead (*-w64-mingw32.cmake).
#
# Set CALLSNAP_WINDOWS_TARGET (i686-pc-windows-msvc or x86_64-pc-windows-msvc)
# before including this file.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 10.0)

if(CALLSNAP_WINDOWS_TARGET MATCHES "^i686")
  set(CMAKE_SYSTEM_PROCESSOR X86)
  set(wine_libraries /usr/lib/i386-linux-gnu/wine/i386-windows)
  # Wine's import libraries carry no safe exception handler tables, so the
  # linker cannot mark the image as having them.
  set(arch_link_flags "/safeseh:no")
else()
  set(CMAKE_SYSTEM_PROCESSOR AMD64)
  set(wine_libraries /usr/lib/x86_64-linux-gnu/wine/x86_64-windows)
  set(arch_link_flags "")
endif()
set(wine_headers /usr/include/wine/wine)
set(llvm_bin /usr/lib/llvm-14/bin)

find_program(CMAKE_C_COMPILER NAMES clang-cl clang-cl-14 PATHS ${llvm_bin} REQUIRED)
set(CMAKE_CXX_COMPILER ${CMAKE_C_COMPILER})
set(CMAKE_C_COMPILER_TARGET ${CALLSNAP_WINDOWS_TARGET})
set(CMAKE_CXX_COMPILER_TARGET ${CALLSNAP_WINDOWS_TARGET})
find_program(CMAKE_LINKER NAMES lld-link lld-link-14 PATHS ${llvm_bin} REQUIRED)
find_program(CMAKE_AR NAMES llvm-lib llvm-lib-14 PATHS ${llvm_bin} REQUIRED)
find_program(CMAKE_MT NAMES llvm-mt llvm-mt-14 PATHS ${llvm_bin})
find_program(CMAKE_RC_COMPILER NAMES llvm-rc llvm-rc-14 PATHS ${llvm_bin})

# Wine's headers in place of the Windows SDK's, and no host headers.
set(CMAKE_C_FLAGS_INIT "/X -imsvc ${wine_headers}/msvcrt -imsvc ${wine_headers}/windows")
set(CMAKE_CXX_FLAGS_INIT "${CMAKE_C_FLAGS_INIT}")

# Wine's import libraries by file name, in place of the SDK's default
# libraries; the runtime libraries that the objects ask for by name
# (msvcrtd.lib and the like) do not exist here.
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "/nodefaultlib /manifest:no /libpath:${wine_libraries} ${arch_link_flags}")
endforeach()
set(CMAKE_C_STANDARD_LIBRARIES "libkernel32.a libntdll.a libvcruntime140.a libucrtbase.a"
  CACHE STRING "Libraries linked into every module")
set(CMAKE_CXX_STANDARD_LIBRARIES "${CMAKE_C_STANDARD_LIBRARIES}" CACHE STRING "Libraries linked into every module")

# The compiler checks cannot link a program before the start-up layer exists.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_PROJECT_callsnap_INCLUDE ${CMAKE_CURRENT_LIST_DIR}/msvc-startup/startup.cmake)

# What the build needs to know of this toolchain.
set(CALLSNAP_WINDOWS_RUNTIME wine)
set(CALLSNAP_WINDOWS_NULL_BACKEND OFF)

include(${CMAKE_CURRENT_LIST_DIR}/wine.cmake)
