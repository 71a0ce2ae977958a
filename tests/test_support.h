// Small helpers shared by the test programs.
#ifndef CALLSNAP_TEST_SUPPORT_H
#define CALLSNAP_TEST_SUPPORT_H

#include <dlfcn.h>

#include <string>

#define TEST_NOINLINE __attribute__((noinline))
#define TEST_NO_TAIL_CALL() __asm__ __volatile__("" ::: "memory")

// The start address of the function that contains `address`, or null.
inline void const* function_of(void const* address)
{
    Dl_info info{};
    if (address == nullptr || dladdr(address, &info) == 0)
        return nullptr;
    return info.dli_saddr;
}

inline std::string symbol_of(void const* address)
{
    Dl_info info{};
    if (address == nullptr || dladdr(address, &info) == 0 || info.dli_sname == nullptr)
        return "?";
    return info.dli_sname;
}

template <typename F>
void const* address_of(F* function)
{
    return reinterpret_cast<void const*>(function);
}

#endif
