# The Windows x86 DLLs with clang-cl and Wine (see windows-clang-cl.cmake).
set(CALLSNAP_WINDOWS_TARGET i686-pc-windows-msvc)
include(${CMAKE_CURRENT_LIST_DIR}/windows-clang-cl.cmake)
