// Throws through several functions, catches, and prints the stack at each
// throw with names resolved.
#include <cxxabi.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "zelnor/callsnap/frames.h"
#include "zelnor/callsnap/onthrow.h"

#define DEMO_NOINLINE __attribute__((noinline))
#define DEMO_NO_TAIL_CALL() __asm__ __volatile__("" ::: "memory")

// Frames are return addresses; the call that made each lies one byte back.
void print_frame(size_t index, void const* frame)
{
    Dl_info info{};
    char const* name = "??";
    char* demangled = nullptr;
    if (dladdr(static_cast<char const*>(frame) - 1, &info) != 0 && info.dli_sname != nullptr) {
        int status = 0;
        demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        name = demangled != nullptr ? demangled : info.dli_sname;
    }
    char const* object = info.dli_fname != nullptr ? std::strrchr(info.dli_fname, '/') : nullptr;
    std::printf("    #%-2zu %-18p %s  [%s]\n", index, frame, name, object != nullptr ? object + 1 : "?");
    std::free(demangled);
}

void print_exception_trace(char const* what)
{
    std::printf("  caught \"%s\"; stack at its throw:\n", what);
    void const* const* frames = zelnor_callsnap_impl_current_exception_callsnap();
    if (frames == nullptr) {
        std::printf("    (none recorded)\n");
        return;
    }
    for (size_t i = 0; frames[i] != nullptr && i < 12; ++i)
        print_frame(i, frames[i]);
}

DEMO_NOINLINE void parse_setting(std::string const& text)
{
    std::printf("parsed %d\n", std::stoi(text)); // throws inside libstdc++
}

DEMO_NOINLINE void load_settings()
{
    parse_setting("not a number");
    DEMO_NO_TAIL_CALL();
}

DEMO_NOINLINE void open_database()
{
    throw std::runtime_error("database unreachable");
}

DEMO_NOINLINE void start_service()
{
    open_database();
    DEMO_NO_TAIL_CALL();
}

DEMO_NOINLINE void clean_up()
{
    std::vector<int> handles;
    handles.at(2); // throws inside libstdc++, while another exception is handled
    DEMO_NO_TAIL_CALL();
}

int main()
{
    std::printf("1. A throw inside the standard library\n");
    try {
        load_settings();
    } catch (std::exception const& e) {
        print_exception_trace(e.what());
    }

    std::printf("\n2. A nested throw inside a handler, then back to the outer one\n");
    try {
        start_service();
    } catch (std::exception const& outer) {
        try {
            clean_up();
        } catch (std::exception const& inner) {
            print_exception_trace(inner.what());
        }
        print_exception_trace(outer.what());
    }

    std::printf("\n3. The calling thread's own stack, through collect\n");
    void const* frames[8];
    size_t const n = zelnor::callsnap::detail::this_thread_frames::collect(frames, 8, 1);
    for (size_t i = 0; i < n; ++i)
        print_frame(i, frames[i]);
    return 0;
}
