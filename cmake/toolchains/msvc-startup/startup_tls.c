/* The implicit thread-local storage directory of a module built without the
 * MSVC runtime start-up. A separate object, so that only modules with
 * thread-local storage (they reference _tls_index or _tls_used) carry one. */
#include "platform/windows/win32.h"

/* --- Implicit thread-local storage -------------------------------------
 * The compiler puts thread_local variables in .tls$ and reaches them through
 * _tls_index; the loader finds the directory through the symbol _tls_used,
 * copies the template between the markers for every thread and calls the
 * callbacks placed between .CRT$XLA and .CRT$XLZ. */
#pragma section(".tls", read, write)
#pragma section(".tls$ZZZ", read, write)
#pragma section(".CRT$XLA", long, read)
#pragma section(".CRT$XLZ", long, read)

ULONG _tls_index = 0;
__declspec(allocate(".tls")) char _tls_start = 0;
__declspec(allocate(".tls$ZZZ")) char _tls_end = 0;
__declspec(allocate(".CRT$XLA")) const PIMAGE_TLS_CALLBACK __xl_a = 0;
__declspec(allocate(".CRT$XLZ")) const PIMAGE_TLS_CALLBACK __xl_z = 0;

const IMAGE_TLS_DIRECTORY _tls_used = {
    (ULONG_PTR)&_tls_start,
    (ULONG_PTR)&_tls_end,
    (ULONG_PTR)&_tls_index,
    (ULONG_PTR)(&__xl_a + 1),
    0,
    0,
};

#if defined(_M_IX86)
/* 32-bit code reads the thread's TLS array at fs:[__tls_array], an absolute
 * symbol: the array's offset in the thread environment block. */
__asm__(".globl __tls_array\n"
        ".set __tls_array, 0x2c\n");
#endif
