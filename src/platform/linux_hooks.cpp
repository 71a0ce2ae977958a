#include "platform/linux_hooks.h"

#if CALLSNAP_PLATFORM_LINUX

#include <dlfcn.h>
#include <link.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace zelnor {
namespace callsnap {
namespace platform {

namespace {

void write_text(char const* text) noexcept
{
    size_t left = strlen(text);
    while (left > 0) {
        ssize_t const n = write(STDERR_FILENO, text, left);
        if (n <= 0)
            return;
        text += n;
        left -= static_cast<size_t>(n);
    }
}

} // namespace

void hook_fatal(char const* what, char const* name) noexcept
{
    write_text("callsnap: ");
    write_text(what);
    write_text(" ");
    write_text(name);
    write_text("\n");
    abort();
}

void* find_next_definition(hooked_entry const& entry) noexcept
{
    // By version first: a libstdc++ definition carries it, and so does
    // another hooking library's; libc++abi's carries none, which the
    // versioned lookup accepts too. Unversioned as a last resort.
    void* symbol = dlvsym(RTLD_NEXT, entry.name, entry.version);
    if (symbol == nullptr)
        symbol = dlsym(RTLD_NEXT, entry.name);
    return symbol;
}

void* next_definition(std::atomic<void*>& cache, hooked_entry const& entry) noexcept
{
    void* symbol = cache.load(std::memory_order_relaxed);
    if (symbol == nullptr) {
        symbol = find_next_definition(entry);
        if (symbol == nullptr)
            hook_fatal("no C++ runtime after the hooking library defines", entry.name);
        cache.store(symbol, std::memory_order_relaxed);
    }
    return symbol;
}

namespace {

// [begin, end) of libc++'s std::rethrow_exception, or empty: found once,
// before the hooks run (a throw takes no loader lock).
struct code_range {
    uintptr_t begin;
    uintptr_t end;
};

code_range find_libcxx_rethrow_exception() noexcept
{
    void* const function = dlsym(RTLD_DEFAULT, "_ZSt17rethrow_exceptionSt13exception_ptr");
    Dl_info info;
    ElfW(Sym)* symbol = nullptr;
    if (function == nullptr
        || dladdr1(function, &info, reinterpret_cast<void**>(&symbol), RTLD_DL_SYMENT) == 0 || symbol == nullptr)
        return {0, 0};
    uintptr_t const begin = reinterpret_cast<uintptr_t>(function);
    return {begin, begin + symbol->st_size};
}

code_range const libcxx_rethrow_exception = find_libcxx_rethrow_exception();

} // namespace

bool called_by_libcxx_rethrow_exception(void* const* arguments) noexcept
{
#if defined(__x86_64__)
    // Above the three pushed argument registers.
    void* const return_address = arguments[3];
#else
    // Just below the arguments the caller pushed.
    void* const return_address = arguments[-1];
#endif
    // A return address lies after its call: begin < it <= end.
    uintptr_t const at = reinterpret_cast<uintptr_t>(return_address);
    return at > libcxx_rethrow_exception.begin && at <= libcxx_rethrow_exception.end;
}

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
// _Unwind_Exception, which is 32 bytes in both runtimes and on both
// architectures.
struct header_layout {
    uint64_t vendor;         // the exception class without its last byte
    size_t unwind_header;    // offset of the _Unwind_Exception
    size_t primary_object;   // offset of a dependent's primary object
};

constexpr size_t unwind_exception_bytes = 32;
constexpr uint64_t primary_class = 0;
constexpr uint64_t dependent_class = 1;

#if defined(__x86_64__)
// libstdc++: __cxa_exception without a reference count (that sits in front
// of it); a dependent starts with its primary. libc++abi (LP64): padding and
// the reference count first; a dependent keeps its primary in the second word.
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
#endif

} // namespace

uintptr_t handled_object_of(cxa_globals_function globals) noexcept
{
    if (globals == nullptr)
        return 0;
    void* const state = globals();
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
    // class (a non-canonical address, no count or small integer).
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
