// Throws from a few sites and prints each trace as symbol+offset (module), so
// that two builds of this program against the two configurations of the
// throw capture can be compared line by line. Exits non-zero when a trace is
// missing or does not start at its thrower.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support.h"
#include "zelnor/callsnap/onthrow.h"

struct probe_error {
    int code;
};

[[noreturn]] TEST_NOINLINE void throw_plain() { throw probe_error{1}; }
TEST_NOINLINE void call_vector_at() { (void)std::vector<int>().at(1); TEST_NO_TAIL_CALL(); }
[[noreturn]] TEST_NOINLINE void rethrow_fresh() { std::rethrow_exception(std::make_exception_ptr(probe_error{2})); }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion" // it ends in a throw
TEST_NOINLINE void throw_deep(int depth)
{
    if (depth == 0)
        throw_plain();
    throw_deep(depth - 1);
    TEST_NO_TAIL_CALL();
}
#pragma GCC diagnostic pop

TEST_NOINLINE void throw_in_handler()
{
    try {
        throw_plain();
    } catch (probe_error const&) {
        call_vector_at();
    }
}

namespace {

// "symbol+offset (module)", or "module+offset" where the module names no
// symbol there: stable across processes and across the two builds.
std::string describe(void const* frame)
{
    Dl_info info{};
    char const* const site = static_cast<char const*>(frame) - 1;
    if (dladdr(site, &info) == 0 || info.dli_fname == nullptr)
        return "?";
    // This program is built under two names; it is "probe" in both.
    Dl_info self{};
    dladdr(reinterpret_cast<void const*>(&describe), &self);
    char const* const slash = std::strrchr(info.dli_fname, '/');
    std::string const module = info.dli_fbase == self.dli_fbase ? "probe"
        : slash != nullptr                                      ? slash + 1
                                                                : info.dli_fname;
    char line[512];
    if (info.dli_sname != nullptr)
        std::snprintf(line, sizeof line, "%s+%#zx (%s)", info.dli_sname,
                      static_cast<size_t>(site - static_cast<char const*>(info.dli_saddr)), module.c_str());
    else
        std::snprintf(line, sizeof line, "%s+%#zx", module.c_str(),
                      static_cast<size_t>(site - static_cast<char const*>(info.dli_fbase)));
    return line;
}

struct probe_case {
    char const* name;
    void (*run)();
    char const* first_frame; // a symbol, or a module for a throw inside the runtime
};

bool report(probe_case const& c)
{
    void const* const* const trace = zelnor_callsnap_impl_current_exception_callsnap();
    std::printf("case %s\n", c.name);
    if (trace == nullptr || trace[0] == nullptr) {
        std::fprintf(stderr, "%s: no trace\n", c.name);
        return false;
    }
    for (size_t i = 0; trace[i] != nullptr; ++i)
        std::printf("  %s\n", describe(trace[i]).c_str());
    std::string const first = describe(trace[0]);
    if (first.find(c.first_frame) == std::string::npos) {
        std::fprintf(stderr, "%s: trace starts at %s, not in %s\n", c.name, first.c_str(), c.first_frame);
        return false;
    }
    return true;
}

} // namespace

int main()
{
    probe_case const cases[] = {
        {"plain", [] { throw_plain(); }, "_Z11throw_plainv+"},
        {"runtime", [] { call_vector_at(); }, "libstdc++"},
        {"rethrow_exception", [] { rethrow_fresh(); }, "_Z13rethrow_freshv+"},
        {"deep", [] { throw_deep(5); }, "_Z11throw_plainv+"},
        {"in_handler", [] { throw_in_handler(); }, "libstdc++"},
    };
    bool ok = true;
    for (probe_case const& c : cases) {
        try {
            c.run();
            std::fprintf(stderr, "%s: did not throw\n", c.name);
            ok = false;
        } catch (...) {
            ok = report(c) && ok;
        }
    }
    return ok ? 0 : 1;
}
