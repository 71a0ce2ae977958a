// Captures its own stack and prints it with names.
#include <cxxabi.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "zelnor/callsnap/frames.h"

namespace {

void print_frames(void const* const* frames, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        Dl_info info{};
        char const* name = "??";
        char* demangled = nullptr;
        if (dladdr(frames[i], &info) != 0 && info.dli_sname != nullptr) {
            int status = 0;
            demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
            name = demangled != nullptr ? demangled : info.dli_sname;
        }
        std::printf("  #%-2zu %p  %s\n", i, frames[i], name);
        std::free(demangled);
    }
}

__attribute__((noinline)) void innermost()
{
    void const* frames[32];
    size_t const n = zelnor::callsnap::detail::this_thread_frames::collect(frames, 32, 1);
    std::printf("stack of innermost():\n");
    print_frames(frames, n);
}

__attribute__((noinline)) void middle() { innermost(); __asm__ __volatile__("" ::: "memory"); }
__attribute__((noinline)) void outer() { middle(); __asm__ __volatile__("" ::: "memory"); }

} // namespace

int main()
{
    outer();
    return 0;
}
