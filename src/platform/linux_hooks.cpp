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
    void* const return_address = arguments[CALLSNAP_HOOK_RETURN_ADDRESS_SLOT];
    // A return address lies after its call: begin < it <= end.
    uintptr_t const at = reinterpret_cast<uintptr_t>(return_address);
    return at > libcxx_rethrow_exception.begin && at <= libcxx_rethrow_exception.end;
}

} // namespace platform
} // namespace callsnap
} // namespace zelnor

#endif
