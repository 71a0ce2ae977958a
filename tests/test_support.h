// Small helpers shared by the test programs.
#ifndef CALLSNAP_TEST_SUPPORT_H
#define CALLSNAP_TEST_SUPPORT_H

#include <dlfcn.h>

#include <cstddef>
#include <string>

#define TEST_NOINLINE __attribute__((noinline))

// Debian 12's libc++abi reads unwind contexts through LLVM's libunwind,
// while glibc's pthread_exit and pthread_cancel unwind with libgcc's: a
// thread ended that way through a C++ frame with a handler crashes in any
// libc++ program, with or without callsnap. Tests of it run with libstdc++.
#if defined(_LIBCPP_VERSION)
#  define TEST_FORCED_UNWIND_WORKS 0
#  define TEST_FORCED_UNWIND_SKIP_REASON "forced unwinding (pthread_exit) crashes libc++abi on this system"
#else
#  define TEST_FORCED_UNWIND_WORKS 1
#endif
#define TEST_NO_TAIL_CALL() __asm__ __volatile__("" ::: "memory")

// The type std::throw_with_nested throws, as each runtime names it.
#if defined(_LIBCPP_VERSION)
#  define TEST_NESTED_TYPE(type) "std::__nested<" type ">"
#else
#  define TEST_NESTED_TYPE(type) "std::_Nested_exception<" type ">"
#endif

// Frames are return addresses: the call lies just before one, and after a
// call that never returns the address may already belong to the next
// function. So they are looked up one byte back.
inline void const* call_site_of(void const* return_address)
{
    return static_cast<char const*>(return_address) - 1;
}

// The start address of the function that made the call returning to
// `return_address`, or null.
inline void const* function_of(void const* return_address)
{
    Dl_info info{};
    if (return_address == nullptr || dladdr(call_site_of(return_address), &info) == 0)
        return nullptr;
    return info.dli_saddr;
}

inline std::string symbol_of(void const* return_address)
{
    Dl_info info{};
    if (return_address == nullptr || dladdr(call_site_of(return_address), &info) == 0 || info.dli_sname == nullptr)
        return "?";
    return info.dli_sname;
}

template <typename F>
void const* address_of(F* function)
{
    return reinterpret_cast<void const*>(function);
}

// Whether a frame of `trace` (a throw's frame buffer: 4096 bytes, null
// terminated; or null) is a call made by `function`.
template <typename F>
bool trace_shows(void const* const* trace, F* function)
{
    if (trace == nullptr)
        return false;
    for (std::size_t i = 0; i < 4096 / sizeof(void*) && trace[i] != nullptr; ++i) {
        if (function_of(trace[i]) == address_of(function))
            return true;
    }
    return false;
}

#endif
