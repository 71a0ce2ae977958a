# 64-bit ARM Linux, cross-built with Debian's g++-aarch64-linux-gnu and run
# under qemu-aarch64 user-mode emulation. The programs run on the multiarch
# arm64 runtime (libc6:arm64, which libdw-dev:arm64 brings, and
# libstdc++6:arm64), loader included: the cross toolchain's own copy under
# /usr/aarch64-linux-gnu is another build of glibc, and its loader with the
# multiarch libc.so.6 (which the loader finds first) hangs the first
# pthread_create.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
find_program(CALLSNAP_QEMU_AARCH64 qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CALLSNAP_QEMU_AARCH64} -L /)
