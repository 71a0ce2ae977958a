// A plugin that links the throw-capture library, loaded and unloaded by the
// launcher. Loaded by dlopen into a process whose global scope has no
// libstdc++, the library stands ahead of libstdc++ in the plugin's scope and
// records the plugin's throws.
#include <stdexcept>
#include <thread>

#include "test_support.h"
#include "zelnor/callsnap/onthrow.h"

struct plugin_error {
    int site;
};

[[noreturn]] TEST_NOINLINE void plugin_throw_outer() { throw plugin_error{1}; }
[[noreturn]] TEST_NOINLINE void plugin_throw_inner() { throw plugin_error{2}; }

namespace {

// Whether the exception being handled was thrown by `function`.
template <typename F>
bool answer_shows(F* function)
{
    return trace_shows(zelnor_callsnap_impl_current_exception_callsnap(), function);
}

int nested_throws()
{
    int failures = 0;
    try {
        plugin_throw_outer();
    } catch (plugin_error const&) {
        failures |= answer_shows(&plugin_throw_outer) ? 0 : 1;
        try {
            plugin_throw_inner();
        } catch (plugin_error const&) {
            failures |= answer_shows(&plugin_throw_inner) ? 0 : 2;
        }
        failures |= answer_shows(&plugin_throw_outer) ? 0 : 4;
    }
    return failures;
}

} // namespace

// Throws on this thread and on a thread of its own that then ends; returns a
// bit per failed check.
extern "C" __attribute__((visibility("default"))) int plugin_run(void)
{
    int failures = nested_throws();
    int thread_failures = 0;
    std::thread([&] { thread_failures = nested_throws(); }).join();
    return failures | thread_failures << 4;
}

// One recorded throw on the calling thread, which keeps its table.
extern "C" __attribute__((visibility("default"))) int plugin_throw_once(void)
{
    try {
        plugin_throw_outer();
    } catch (plugin_error const&) {
        return answer_shows(&plugin_throw_outer) ? 0 : 1;
    }
    return 1;
}
