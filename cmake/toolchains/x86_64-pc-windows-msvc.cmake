# The Windows x86-64 DLLs with clang-cl and Wine (see windows-clang-cl.cmake);
# the checks run under the host's 64-bit Wine.
set(CALLSNAP_WINDOWS_TARGET x86_64-pc-windows-msvc)
include(${CMAKE_CURRENT_LIST_DIR}/windows-clang-cl.cmake)
