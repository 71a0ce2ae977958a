/* Pieces of the MSVC runtime start-up that clang's MSVC-target code expects
 * from the module it is linked into: initialiser section bounds, atexit,
 * _fltused, the stack buffer cookie and the type_info vtable (thread-local
 * storage: startup_tls.c). Every module (DLL or test program) links its own
 * copy, so each keeps its own exit functions: nothing outlives the module's
 * code. */
#include "startup.h"

#include "platform/windows/win32.h"

/* --- Initialiser sections ----------------------------------------------
 * The linker sorts grouped sections by the text after '$', so the A and Z
 * markers bound whatever the compiler put in between (.CRT$XCU for C++
 * static initialisers). */
typedef int (*c_initializer)(void);
typedef void (*cxx_initializer)(void);

#pragma section(".CRT$XIA", long, read)
#pragma section(".CRT$XIZ", long, read)
#pragma section(".CRT$XCA", long, read)
#pragma section(".CRT$XCZ", long, read)
__declspec(allocate(".CRT$XIA")) static const c_initializer c_initializers_begin = 0;
__declspec(allocate(".CRT$XIZ")) static const c_initializer c_initializers_end = 0;
__declspec(allocate(".CRT$XCA")) static const cxx_initializer cxx_initializers_begin = 0;
__declspec(allocate(".CRT$XCZ")) static const cxx_initializer cxx_initializers_end = 0;

/* --- Exit functions ----------------------------------------------------
 * A fixed table and no allocation: a module of callsnap records one or two
 * destructors. When the table is full, atexit fails and start-up fails with
 * it, so no destructor can be silently lost. */
#define EXIT_FUNCTION_SLOTS 32
typedef void (*exit_function)(void);
static exit_function exit_functions[EXIT_FUNCTION_SLOTS];
static int exit_function_count;
static int exit_function_lost;

int atexit(exit_function function)
{
    if (exit_function_count == EXIT_FUNCTION_SLOTS) {
        exit_function_lost = 1;
        return -1;
    }
    exit_functions[exit_function_count++] = function;
    return 0;
}

void callsnap_startup_run_exit_functions(void)
{
    while (exit_function_count > 0) {
        exit_function const function = exit_functions[--exit_function_count];
        exit_functions[exit_function_count] = 0;
        function();
    }
}

int callsnap_startup_run_initializers(void)
{
    /* volatile: the markers are null constants, and the compiler must not
     * conclude that the ranges between them are empty. */
    c_initializer const* volatile c_begin = &c_initializers_begin;
    cxx_initializer const* volatile cxx_begin = &cxx_initializers_begin;
    for (c_initializer const* i = c_begin + 1; i < &c_initializers_end; ++i) {
        if (*i != 0 && (*i)() != 0) {
            callsnap_startup_run_exit_functions();
            return -1;
        }
    }
    for (cxx_initializer const* i = cxx_begin + 1; i < &cxx_initializers_end; ++i) {
        if (*i != 0)
            (*i)();
    }
    if (exit_function_lost) {
        callsnap_startup_run_exit_functions();
        return -1;
    }
    return 0;
}

/* --- Stack buffer checks (/GS) -----------------------------------------
 * A function with a local buffer stores the cookie, mixed with its frame,
 * beside its return address and checks it before returning; a mismatch means
 * the buffer overran, and the process ends at once. */
#if defined(_M_IX86)
#  define DEFAULT_COOKIE ((UINT_PTR)0xBB40E64E)
#else
#  define DEFAULT_COOKIE ((UINT_PTR)0x00002B992DDFA232)
#endif
UINT_PTR __security_cookie = DEFAULT_COOKIE;

void callsnap_startup_init_cookie(void)
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    UINT_PTR cookie = (UINT_PTR)now.QuadPart ^ (UINT_PTR)GetCurrentProcessId() ^ (UINT_PTR)GetCurrentThreadId()
                    ^ (UINT_PTR)&now;
    if (cookie == DEFAULT_COOKIE || cookie == 0)
        cookie = DEFAULT_COOKIE + 1;
    __security_cookie = cookie;
}

#if defined(_M_IX86)
void __fastcall __security_check_cookie(UINT_PTR cookie)
#else
void __security_check_cookie(UINT_PTR cookie)
#endif
{
    if (cookie != __security_cookie)
        TerminateProcess(GetCurrentProcess(), (UINT)STATUS_STACK_BUFFER_OVERRUN);
}

/* --- Floating point and RTTI -------------------------------------------- */

/* Referenced by any object file that uses floating point. */
int _fltused = 0x9875;

/* The vtable of std::type_info, which every RTTI type descriptor points to.
 * Its one slot is the deleting destructor; descriptors are static and never
 * destroyed, so it only answers its object. */
#if defined(_M_IX86)
static void* __thiscall type_info_deleting_destructor(void* self, unsigned flags)
#else
static void* type_info_deleting_destructor(void* self, unsigned flags)
#endif
{
    (void)flags;
    return self;
}

const void* const callsnap_type_info_vftable[1] __asm__("??_7type_info@@6B@") = {
    (const void*)type_info_deleting_destructor,
};
