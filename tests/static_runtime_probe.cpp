// A program that may link its C++ runtime statically: it must run to the
// end whatever it links, and the status check must say what the catch
// clause gets. Argument: the status expected (working or static_runtime).
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "zelnor/callsnap/onthrow.h"
#include "zelnor/callsnap/onthrow_status.h"

namespace cs = zelnor::callsnap;

extern "C" __attribute__((noinline)) void probe_thrower()
{
    throw std::runtime_error("x");
}

bool trace_shows_thrower()
{
    void const* const* const trace = zelnor_callsnap_impl_current_exception_callsnap();
    for (size_t i = 0; trace != nullptr && trace[i] != nullptr; ++i) {
        Dl_info info{};
        if (dladdr(static_cast<char const*>(trace[i]) - 1, &info) != 0 && info.dli_sname != nullptr
            && std::strcmp(info.dli_sname, "probe_thrower") == 0)
            return true;
    }
    return false;
}

int main(int argc, char** argv)
{
    bool const expect_working = argc > 1 && std::strcmp(argv[1], "working") == 0;
    cs::throw_capture_check const check = cs::check_throw_capture();
    std::printf("status %d: %s\n", static_cast<int>(check.status), check.reason);
    if ((check.status == cs::throw_capture_status::working) != expect_working)
        return 1;
    if (!expect_working && check.status != cs::throw_capture_status::static_runtime)
        return 2;
    bool seen = false;
    std::exception_ptr stored;
    try {
        probe_thrower();
    } catch (std::exception const&) {
        seen = trace_shows_thrower();
        stored = std::current_exception();
    }
    bool seen_again = false;
    try {
        std::rethrow_exception(stored);
    } catch (std::exception const&) {
        // Rethrown outside a catch clause, it is recorded again, here.
        seen_again = zelnor_callsnap_impl_current_exception_callsnap() != nullptr;
    }
    std::printf("trace at the throw: %d, after rethrow_exception: %d\n", seen, seen_again);
    return seen == expect_working && seen_again == expect_working ? 0 : 3;
}
