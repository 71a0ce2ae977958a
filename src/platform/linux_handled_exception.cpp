// The exception a catch clause is handling and the count of exceptions in
// flight, read through the Itanium ABI of libstdc++ or libc++abi
// (linux_hooks.h).
#include "platform/linux_hooks.h"

#if CALLSNAP_PLATFORM_LINUX

#include <dlfcn.h>
#include <string.h>

namespace zelnor {
namespace callsnap {
namespace platform {

cxa_globals_function next_runtime_globals() noexcept
{
    return reinterpret_cast<cxa_globals_function>(dlsym(RTLD_NEXT, "__cxa_get_globals_fast"));
}

namespace {

// Where each runtime puts what a handled exception's header holds, from the
// start of the header that __cxa_eh_globals::caughtExceptions points to:
// the _Unwind_Exception (its first word is the exception class), and for a
// dependent exception (one std::rethrow_exception made) the pointer to the
// primary exception's object. A primary exception's object follows its
// _Unwind_Exception, which is 32 bytes in both runtimes and on every
// architecture here.
struct header_layout {
    uint64_t vendor;         // the exception class without its last byte
    size_t unwind_header;    // offset of the _Unwind_Exception
    size_t primary_object;   // offset of a dependent's primary object
};

constexpr size_t unwind_exception_bytes = 32;
constexpr uint64_t primary_class = 0;
constexpr uint64_t dependent_class = 1;

#if defined(__x86_64__) || defined(__aarch64__)
// libstdc++: __cxa_exception without a reference count (that sits in front
// of it); a dependent starts with its primary. libc++abi (LP64): padding and
// the reference count first; a dependent keeps its primary in the second word.
// aarch64 has the same LP64 headers: the generic Itanium ABI (not ARM's
// EHABI, which is 32-bit ARM's), 8-byte words and a 16-byte aligned
// _Unwind_Exception.
constexpr header_layout layouts[] = {
    {0x474e5543432b2b00, 80, 0}, // "GNUCC++"
    {0x434c4e47432b2b00, 96, 8}, // "CLNGC++"
};
#elif defined(__i386__)
// libc++abi (ILP32): the reference count, or a dependent's primary, in the
// word before the _Unwind_Exception, which is 16-byte aligned in both.
constexpr header_layout layouts[] = {
    {0x474e5543432b2b00, 48, 0},
    {0x434c4e47432b2b00, 48, 44},
};
#else
#  error "the layouts of the runtimes' exception headers are known for x86-64, i386 and aarch64"
#endif

// This thread's __cxa_eh_globals, or null.
char const* eh_globals_of(cxa_globals_function globals) noexcept
{
    return globals != nullptr ? static_cast<char const*>(globals()) : nullptr;
}

} // namespace

uint32_t in_flight_of(cxa_globals_function globals) noexcept
{
    char const* const state = eh_globals_of(globals);
    if (state == nullptr)
        return 0;
    // Both runtimes' globals start with the caught chain, then the unsigned
    // count of uncaught exceptions.
    unsigned int count;
    memcpy(&count, state + sizeof(void*), sizeof count);
    return count;
}

uintptr_t handled_object_of(cxa_globals_function globals) noexcept
{
    char const* const state = eh_globals_of(globals);
    if (state == nullptr)
        return 0;
    // caughtExceptions is the first member of __cxa_eh_globals in both.
    char const* header;
    memcpy(&header, state, sizeof header);
    if (header == nullptr)
        return 0;
    // Either runtime's header is long enough for both layouts' reads: the
    // class word at each offset lies inside the header or its
    // _Unwind_Exception, and no libc++abi word there can hold libstdc++'s
    // class (no count or small integer, and no user-space address: on
    // x86-64 it is non-canonical, on aarch64 it sets bit 54, which no user
    // address has, whether its top byte is ignored or not).
    for (header_layout const& layout : layouts) {
        uint64_t exception_class;
        memcpy(&exception_class, header + layout.unwind_header, sizeof exception_class);
        if ((exception_class & ~uint64_t{0xff}) != layout.vendor)
            continue;
        uint64_t const kind = exception_class & 0xff;
        if (kind == primary_class)
            return reinterpret_cast<uintptr_t>(header + layout.unwind_header + unwind_exception_bytes);
        if (kind == dependent_class) {
            uintptr_t primary;
            memcpy(&primary, header + layout.primary_object, sizeof primary);
            return primary;
        }
        return 0;
    }
    return 0; // a foreign exception
}

} // namespace platform
} // namespace callsnap
} // namespace zelnor

#endif
