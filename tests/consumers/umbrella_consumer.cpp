// A program of a user's that links the common case in one name (the CMake
// target zelnor::callsnap or the pkg-config file zelnor_callsnap): throws,
// and in the catch clause names the throwing function through the
// symbolising library. Exits 0 when it does.
#include <cstdio>
#include <stdexcept>
#include <string>

#include <zelnor/callsnap/describe.h>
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
            std::string const text = zelnor::callsnap::describe(static_cast<char const*>(trace[i]) - 1);
            if (text.find(" in consumer_thrower") != std::string::npos) {
                std::printf("frame %zu: %s", i, text.c_str());
                return 0;
            }
        }
        std::printf("%s\n", trace == nullptr ? "no trace recorded" : "no frame named consumer_thrower");
    }
    return 1;
}
