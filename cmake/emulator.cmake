# 32-bit builds on a 64-bit host whose kernel cannot run 32-bit programs (some
# virtual machines lack the compatibility layer) run their tests under
# qemu-i386 user-mode emulation instead.
if(CMAKE_SIZEOF_VOID_P EQUAL 4 AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(probe_dir ${PROJECT_BINARY_DIR}/native-probe)
  file(WRITE ${probe_dir}/probe.c "int main(void) { return 0; }\n")
  try_run(native_exit native_compiled ${probe_dir}/build ${probe_dir}/probe.c)
  if(native_compiled AND NOT native_exit STREQUAL "0")
    find_program(CALLSNAP_QEMU_I386 qemu-i386 REQUIRED)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${CALLSNAP_QEMU_I386} -L /)
    message(STATUS "32-bit programs do not run natively here; tests run under ${CALLSNAP_QEMU_I386}")
  endif()
endif()
