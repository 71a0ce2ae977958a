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

namespace {

struct link_map* object_of(void* symbol) noexcept
{
    Dl_info info;
    struct link_map* object = nullptr;
    if (dladdr1(symbol, &info, reinterpret_cast<void**>(&object), RTLD_DL_LINKMAP) == 0)
        return nullptr;
    return object;
}

// Of two definitions found after the calling library, the one the loader
// reaches first: objects loaded with the program are searched in the order
// of the link map. `versioned` wins a tie.
void* first_in_lookup_order(void* versioned, void* unversioned) noexcept
{
    if (versioned == nullptr || unversioned == nullptr || versioned == unversioned)
        return versioned != nullptr ? versioned : unversioned;
    struct link_map* const first = object_of(versioned);
    struct link_map* const second = object_of(unversioned);
    if (first == nullptr || second == nullptr || first == second)
        return versioned;
    for (struct link_map* object = first; object != nullptr; object = object->l_next) {
        if (object == second)
            return versioned;
    }
    return unversioned;
}

} // namespace

void* find_next_definition(hooked_entry const& entry) noexcept
{
    // The definition the caller's own reference binds to without us: the
    // first one in the lookup order that accepts it. A reference from g++
    // code asks for the version, one from libc++ code for none, and the
    // loader gives either one the first runtime that defines the name,
    // libstdc++ (versioned) or libc++abi (unversioned, which a versioned
    // reference accepts). So in a process with both runtimes every throw
    // reaches the runtime that allocated it, the first one.
    // dlvsym alone skips libc++abi's unversioned definition; dlsym alone
    // skips another hooking library's, which is a non-default version:
    // both are asked, and the earlier one wins.
    return first_in_lookup_order(dlvsym(RTLD_NEXT, entry.name, entry.version), dlsym(RTLD_NEXT, entry.name));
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
