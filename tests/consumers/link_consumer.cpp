// A program of a user's, linked by one line of the link table
// (tests/consumers/link_table.sh) and checking what that line's libraries
// give, as the macros say: CHECK_CURRENT (a walking backend), CHECK_THROW
// (the throw capture), CHECK_ORIGIN (the origin library), CHECK_NAMES (the
// symbolising library). It reaches the hooking libraries through the front
// end's weak references only, so nothing but the link line keeps them.
// Exits 0 when every check holds, printing one line per failed check.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>

#include <zelnor/callsnap.h>

namespace cs = zelnor::callsnap;

extern "C" __attribute__((noinline)) void link_consumer_thrower()
{
    throw std::runtime_error("from the consumer");
}

namespace {

int failures = 0;

void fail(char const* what, std::string const& text = "")
{
    std::printf("%s%s%s\n", what, text.empty() ? "" : ": ", text.c_str());
    ++failures;
}

[[maybe_unused]] bool shows_thrower(std::vector<cs::frame> const& trace)
{
    for (cs::frame const& f : trace) {
        Dl_info info{};
        if (dladdr(static_cast<char const*>(f.address) - 1, &info) != 0 && info.dli_sname != nullptr
            && std::strcmp(info.dli_sname, "link_consumer_thrower") == 0)
            return true;
    }
    return false;
}

// The trace's text where the line links a decoding library; else its size,
// or why it is empty.
[[maybe_unused]] std::string text_of(cs::stacktrace const& t)
{
#if CHECK_NAMES
    return cs::to_string(t);
#else
    return t.empty() ? cs::detail::empty_trace_text(t.why_empty()) : std::to_string(t.size()) + " frames";
#endif
}

} // namespace

int main()
{
#if CHECK_CURRENT
    cs::stacktrace const here = cs::stacktrace::current();
    if (here.empty())
        fail("stacktrace::current() is empty", text_of(here));
#endif
#if CHECK_THROW
    try {
        link_consumer_thrower();
    } catch (std::exception const&) {
        cs::stacktrace const t = cs::stacktrace::from_current_exception();
        if (!shows_thrower(t.frames()))
            fail("from_current_exception() lacks the thrower", text_of(t));
    }
#endif
#if CHECK_ORIGIN
    std::exception_ptr stored;
    std::thread([&] {
        try {
            link_consumer_thrower();
        } catch (...) {
            stored = std::current_exception();
        }
    }).join();
    try {
        std::rethrow_exception(stored);
    } catch (std::exception const&) {
        // The origin library's answer (the other thread's throw), where the
        // throw capture alone would give the rethrow here.
        if (!shows_thrower(cs::current_exception_trace()))
            fail("current_exception_trace() lacks the other thread's thrower");
    }
#endif
#if CHECK_NAMES && CHECK_CURRENT
    // A frame line of the readable trace: "#N main at file:line (module)".
    std::string const text = cs::to_string(here);
    if (text.find(" main at ") == std::string::npos && text.find(" main (") == std::string::npos)
        fail("to_string(current()) does not name main", text);
#elif CHECK_NAMES
    std::string const text = cs::describe(reinterpret_cast<char const*>(&link_consumer_thrower) + 1);
    if (text.find("link_consumer_thrower") == std::string::npos)
        fail("describe() does not name the thrower", text);
#endif
    if (failures == 0)
        std::printf("ok\n");
    return failures == 0 ? 0 : 1;
}
