// A program of a user's: throws, and in the catch clause asks for the trace,
// which must show the throwing function. Exits 0 when it does.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <zelnor/callsnap/onthrow.h>

extern "C" __attribute__((noinline)) void consumer_thrower()
{
    throw std::runtime_error("from the consumer");
}

int main()
{
    try {
        consumer_thrower();
    } catch (std::exception const&) {
        void const* const* const trace = zelnor_callsnap_impl_current_exception_callsnap();
        for (size_t i = 0; trace != nullptr && trace[i] != nullptr; ++i) {
            Dl_info info{};
            if (dladdr(static_cast<char const*>(trace[i]) - 1, &info) != 0 && info.dli_sname != nullptr
                && std::strcmp(info.dli_sname, "consumer_thrower") == 0) {
                std::printf("trace shows consumer_thrower at frame %zu\n", i);
                return 0;
            }
        }
        std::printf("%s\n", trace == nullptr ? "no trace recorded" : "trace without consumer_thrower");
        return 1;
    }
    return 2;
}
