// A plugin reloaded at the same address, through the walking library as a
// program links it: collect gives glibc's backtrace(), frame for frame,
// however often the plugin's builds (reload_plugin.c: the same code, frames
// of different sizes) replace one another under one path.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <execinfo.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "test_support.h"
#include "zelnor/callsnap/frames.h"

namespace {

constexpr int capacity = 256;

struct both_walks {
    void* collected[capacity];
    size_t collected_count;
    void* by_process[capacity];
    int by_process_count;
};

both_walks seen;

TEST_NOINLINE void walk_both_ways()
{
    seen.collected_count =
        zelnor::callsnap::detail::this_thread_frames::collect(const_cast<void const**>(seen.collected), capacity, 0);
    seen.by_process_count = backtrace(seen.by_process, capacity);
    TEST_NO_TAIL_CALL();
}

// Empty where the walks agree from the plugin's frame outward, else what
// differs. Before it, each has frames of its own: collect's first frame is
// the return into collect itself, backtrace may be a sanitizer's
// interceptor, and each is called from its own place in walk_both_ways.
std::string difference()
{
    size_t const by_process = static_cast<size_t>(seen.by_process_count);
    if (seen.collected_count < 3)
        return "collect: " + std::to_string(seen.collected_count) + " frames";
    void* const plugin_frame = seen.collected[2];
    size_t at = 0;
    while (at < by_process && at < 3 && seen.by_process[at] != plugin_frame)
        ++at;
    if (at == by_process || seen.by_process[at] != plugin_frame)
        return "backtrace does not return to " + symbol_of(plugin_frame) + " among its first frames";
    if (seen.collected_count - 2 != by_process - at)
        return "from the plugin's frame on, collect: " + std::to_string(seen.collected_count - 2)
            + " frames, backtrace: " + std::to_string(by_process - at);
    for (size_t i = 0; i < by_process - at; ++i)
        if (seen.collected[i + 2] != seen.by_process[at + i])
            return "frame " + std::to_string(i) + " from the plugin's: " + symbol_of(seen.collected[i + 2])
                + " by collect, " + symbol_of(seen.by_process[at + i]) + " by backtrace";
    return "";
}

using entry_function = void (*)(void (*)());

// One call site for every build, below a zeroed pad: where a wrong recipe
// of a larger build would look for the return address, it finds 0.
TEST_NOINLINE void call_entry_below_zeroed_pad(entry_function entry)
{
    char pad[64 * 1024];
    memset(pad, 0, sizeof pad);
    __asm__ __volatile__("" : : "r"(pad) : "memory");
    entry(walk_both_ways);
    __asm__ __volatile__("" : : "r"(pad) : "memory");
}

bool copy_whole(char const* from, std::string const& to)
{
    std::ifstream in(from, std::ios::binary);
    std::string const staged = to + ".new";
    std::ofstream out(staged, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    out.close();
    return in && out && rename(staged.c_str(), to.c_str()) == 0;
}

TEST(Collect, GivesTheUnwindersFramesThroughAPluginReloadedAtTheSameAddress)
{
    char directory[] = "/tmp/callsnap_reload_XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    std::string const path = std::string(directory) + "/plugin.so";
    char const* const builds[] = {RELOAD_PLUGIN_SMALL, RELOAD_PLUGIN_MEDIUM, RELOAD_PLUGIN_LARGE};
    void const* first_entry = nullptr;
    int same_address = 0;
    // Every build after every other one, again and again, a few walks each:
    // later walks of one load may take frames from the stack memo.
    int const loads = 60;
    for (int load = 0; load < loads; ++load) {
        char const* const build = builds[(load + load / 3) % 3];
        SCOPED_TRACE(testing::Message() << "load " << load << ": " << build);
        ASSERT_TRUE(copy_whole(build, path));
        void* const plugin = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(plugin, nullptr) << dlerror();
        auto const entry = reinterpret_cast<entry_function>(dlsym(plugin, "reload_entry"));
        ASSERT_NE(entry, nullptr);
        if (first_entry == nullptr)
            first_entry = address_of(entry);
        same_address += address_of(entry) == first_entry;
        for (int walk = 0; walk < 4; ++walk) {
            call_entry_below_zeroed_pad(entry);
            ASSERT_GT(seen.by_process_count, 4);
            ASSERT_EQ(difference(), "");
        }
        ASSERT_EQ(dlclose(plugin), 0);
    }
    unlink(path.c_str());
    rmdir(directory);
    // The walks agree wherever the loader maps the plugin; the test is for
    // maps at one address, which the loader gives but under qemu-aarch64.
    if (same_address == 1)
        GTEST_SKIP() << "the loader mapped every load of the plugin elsewhere (as qemu-aarch64's does): the walks "
                        "agreed, but no reload reused an address";
}

} // namespace
