// collect()'s recipe walk against the unwinder walk it stands in for. The
// walker's sources are compiled into this program, whose seam can send a walk
// to the unwinder: both walks start at the same call to collect and must
// store the same addresses, the same count, and nothing past it.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <streambuf>
#include <thread>
#include <vector>

#include "test_support.h"
#include "zelnor/callsnap/frames.h"

namespace zelnor {
namespace callsnap {
namespace detail {
extern thread_local bool walk_seam_unwinder_only;
extern thread_local size_t walk_seam_fallbacks;
extern thread_local bool walk_seam_recipe_pinned;
extern thread_local bool walk_seam_every_object_lasts;
extern thread_local bool walk_seam_memo_off;
extern thread_local bool walk_seam_memo_always;
void walk_seam_pin_recipe(void const* return_address);
void walk_seam_forget_recipes();
} // namespace detail
} // namespace callsnap
} // namespace zelnor

namespace cs = zelnor::callsnap::detail;

constexpr size_t capacity = 512;
void const* const unwritten = reinterpret_cast<void const*>(uintptr_t{0x5a5a5a5a});

struct walk_result {
    std::array<void const*, capacity> frames;
    size_t count;
};

// One capture each way from one call site.
struct paired_capture {
    walk_result way[2]; // [0] with the recipes, [1] with the unwinder alone
    size_t fallbacks;   // recipe walks that gave way to the unwinder
};

// Indexes rather than branches, so that the compiler keeps one call site.
TEST_NOINLINE void collect_one_way(paired_capture& c, int way, size_t max, size_t skip)
{
    walk_result& result = c.way[way];
    cs::walk_seam_unwinder_only = way == 1;
    result.count = cs::this_thread_frames::collect(result.frames.data(), max, skip);
    cs::walk_seam_unwinder_only = false;
    TEST_NO_TAIL_CALL();
}

TEST_NOINLINE void capture_both_ways(paired_capture& c, size_t max, size_t skip)
{
    size_t const fallbacks_before = cs::walk_seam_fallbacks;
    // A loop of unknown length keeps one call site here too.
    int volatile ways = 2;
    for (int way = 0; way < ways; ++way) {
        c.way[way].frames.fill(unwritten);
        collect_one_way(c, way, max, skip);
    }
    c.fallbacks = cs::walk_seam_fallbacks - fallbacks_before;
    TEST_NO_TAIL_CALL();
}

// Empty where both walks agree, else what differs.
std::string difference(paired_capture const& c)
{
    walk_result const& recipes = c.way[0];
    walk_result const& unwinder = c.way[1];
    std::ostringstream out;
    if (recipes.count != unwinder.count)
        out << "count " << recipes.count << " by recipes, " << unwinder.count << " by the unwinder; ";
    for (size_t i = 0; i < capacity; ++i)
        if (recipes.frames[i] != unwinder.frames[i]) {
            out << "frame " << i << ": " << recipes.frames[i] << " (" << symbol_of(recipes.frames[i])
                << ") by recipes, " << unwinder.frames[i] << " (" << symbol_of(unwinder.frames[i])
                << ") by the unwinder";
            break;
        }
    return out.str();
}

// Compares the whole stack, then every skip and max around its depth.
TEST_NOINLINE void expect_same_walks_here(bool expect_recipes_only)
{
    paired_capture whole;
    capture_both_ways(whole, capacity, 0);
    EXPECT_EQ(difference(whole), "");
    ASSERT_GT(whole.way[1].count, 2u);
    if (expect_recipes_only) {
        EXPECT_EQ(whole.fallbacks, 0u) << "the recipes gave way to the unwinder";
    }
    size_t const depth = whole.way[1].count;
    for (size_t skip = 0; skip <= depth + 2; ++skip) {
        for (size_t max = 0; max <= depth + 2; ++max) {
            paired_capture c;
            capture_both_ways(c, max, skip);
            ASSERT_EQ(difference(c), "") << "skip " << skip << ", max " << max;
        }
    }
    TEST_NO_TAIL_CALL();
}

TEST_NOINLINE int recurse_then(int depth, std::function<void()> const& at_bottom)
{
    if (depth <= 0) {
        at_bottom();
        return 0;
    }
    int const r = recurse_then(depth - 1, at_bottom) + 1;
    TEST_NO_TAIL_CALL();
    return r;
}

namespace {

TEST(RecipeWalk, MatchesTheUnwinderAtEverySkipAndMax)
{
    recurse_then(20, [] { expect_same_walks_here(true); });
}

TEST(RecipeWalk, MatchesTheUnwinderDeeperThanTheBuffer)
{
    recurse_then(700, [] {
        paired_capture c;
        capture_both_ways(c, capacity, 0);
        EXPECT_EQ(c.way[0].count, capacity);
        EXPECT_EQ(difference(c), "");
        EXPECT_EQ(c.fallbacks, 0u);
        capture_both_ways(c, 100, 450);
        EXPECT_EQ(c.way[0].count, 100u);
        EXPECT_EQ(difference(c), "");
    });
}

// A stream buffer that captures when written to: the writes pass through
// libstdc++'s own code, built without frame pointers.
struct capturing_buffer : std::streambuf {
    int_type overflow(int_type ch) override
    {
        expect_same_walks_here(true);
        return ch;
    }
};

TEST(RecipeWalk, MatchesTheUnwinderThroughLibraryFrames)
{
    capturing_buffer buffer;
    std::ostream stream(&buffer);
    stream << 'x'; // no buffer space: every character overflows

    // A capturing comparator called by the C library's qsort.
    static bool checked;
    checked = false;
    int values[] = {3, 1, 2};
    qsort(values, 3, sizeof values[0], [](void const* a, void const* b) {
        if (!checked) {
            checked = true;
            expect_same_walks_here(true);
        }
        return *static_cast<int const*>(a) - *static_cast<int const*>(b);
    });
    EXPECT_TRUE(checked);

    // A capturing comparator inlined into std::sort, with a std::function
    // that captures state in between.
    std::vector<int> many(40);
    for (size_t i = 0; i < many.size(); ++i)
        many[i] = static_cast<int>((i * 17) % many.size());
    int calls = 0;
    std::function<bool(int, int)> const less = [&calls](int a, int b) {
        if (calls++ == 5)
            expect_same_walks_here(true);
        return a < b;
    };
    std::sort(many.begin(), many.end(), less);
    EXPECT_GT(calls, 5);
}

TEST(RecipeWalk, MatchesTheUnwinderWhileAnExceptionIsThrown)
{
    struct checks_when_unwound {
        ~checks_when_unwound()
        {
            if (std::uncaught_exceptions() > 0)
                expect_same_walks_here(true);
        }
    };
    bool caught = false;
    try {
        recurse_then(5, [] {
            checks_when_unwound during_unwinding;
            throw std::runtime_error("unwinding");
        });
    } catch (std::runtime_error const&) {
        caught = true;
        recurse_then(3, [] { expect_same_walks_here(true); });
    }
    EXPECT_TRUE(caught);
}

TEST(RecipeWalk, MatchesTheUnwinderOnManyThreadsAtOnce)
{
    // Each thread walks stacks of its own depths while the others fill the
    // same cache slots.
    std::atomic<int> failures{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            while (!go.load())
                std::this_thread::yield();
            for (int round = 0; round < 50; ++round)
                recurse_then((round * 7 + t * 3) % 40, [&] {
                    paired_capture c;
                    capture_both_ways(c, capacity, static_cast<size_t>(round % 3));
                    if (!difference(c).empty() || c.fallbacks != 0)
                        ++failures;
                });
        });
    go = true;
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
}

// The handler runs on its own stack, above the kernel's signal frame, which
// the unwinder recognises by its code: the recipes may give way, but the
// addresses must agree.
paired_capture in_handler;
volatile sig_atomic_t handled = 0;

void capture_in_handler(int)
{
    capture_both_ways(in_handler, capacity, 0);
    handled = 1;
}

TEST(RecipeWalk, MatchesTheUnwinderInASignalHandlerOnAnAlternateStack)
{
    static std::array<char, 1 << 16> alternate;
    stack_t stack = {};
    stack.ss_sp = alternate.data();
    stack.ss_size = alternate.size();
    stack_t previous_stack;
    ASSERT_EQ(sigaltstack(&stack, &previous_stack), 0);
    struct sigaction action = {};
    action.sa_handler = capture_in_handler;
    action.sa_flags = SA_ONSTACK;
    struct sigaction previous_action;
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous_action), 0);

    recurse_then(4, [] { raise(SIGUSR1); });

    sigaction(SIGUSR1, &previous_action, nullptr);
    sigaltstack(&previous_stack, nullptr);
    ASSERT_EQ(handled, 1);
    EXPECT_GT(in_handler.way[1].count, 3u);
    EXPECT_EQ(difference(in_handler), "");
}

// A plugin unloaded and another build of it loaded at the same address
// (reload_plugin.c: the same code, frames of about 4000, 6000 and 40000
// bytes, its buffer zeroed). Its recipes are never kept, so every walk through it is the
// unwinder's, as its frame grows and as it shrinks, with and without the
// memo. Kept as before, the first build's recipe steps the second build's
// frame to a zero word, which ends the walk there.
using entry_function = void (*)(void (*)());

paired_capture through_plugin;

void capture_through_plugin()
{
    capture_both_ways(through_plugin, capacity, 0);
}

// One call site for every build, from a frame whose zeroed pad lies where
// the larger build's recipe, applied to the smaller build's frame, looks for
// the return address.
TEST_NOINLINE void call_entry_below_zeroed_pad(entry_function entry)
{
    char pad[64 * 1024];
    memset(pad, 0, sizeof pad);
    __asm__ __volatile__("" : : "r"(pad) : "memory");
    entry(capture_through_plugin);
    __asm__ __volatile__("" : : "r"(pad) : "memory");
}

// The builds, copied in turn to one path and loaded from there.
struct plugin_path {
    std::string directory;
    std::string path;
    plugin_path()
    {
        char name[] = "/tmp/callsnap_reload_XXXXXX";
        if (mkdtemp(name) != nullptr)
            directory = name;
        path = directory + "/plugin.so";
    }
    ~plugin_path()
    {
        unlink(path.c_str());
        rmdir(directory.c_str());
    }
    plugin_path(plugin_path const&) = delete;
    plugin_path& operator=(plugin_path const&) = delete;

    // Replaces the file whole, as an installer would.
    bool install(char const* build) const
    {
        std::ifstream in(build, std::ios::binary);
        std::string const staged = path + ".new";
        std::ofstream out(staged, std::ios::binary | std::ios::trunc);
        out << in.rdbuf();
        out.close();
        return in && out && rename(staged.c_str(), path.c_str()) == 0;
    }
};

// The index of the plugin's frame in the unwinder's walk, or its count.
size_t plugin_frame_of(paired_capture const& c, entry_function entry)
{
    walk_result const& unwinder = c.way[1];
    size_t i = 0;
    while (i < unwinder.count && function_of(unwinder.frames[i]) != address_of(entry))
        ++i;
    return i;
}

struct loaded_plugin {
    void* handle;
    entry_function entry;
};

loaded_plugin load_plugin(plugin_path const& where, char const* build)
{
    if (!where.install(build))
        return {nullptr, nullptr};
    void* const handle = dlopen(where.path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        return {nullptr, nullptr};
    return {handle, reinterpret_cast<entry_function>(dlsym(handle, "reload_entry"))};
}

// How a walk uses the memo.
enum class memo_use { none, usual, always };

struct memo_setting {
    explicit memo_setting(memo_use use)
    {
        cs::walk_seam_memo_off = use == memo_use::none;
        cs::walk_seam_memo_always = use == memo_use::always;
    }
    ~memo_setting()
    {
        cs::walk_seam_memo_off = false;
        cs::walk_seam_memo_always = false;
    }
    memo_setting(memo_setting const&) = delete;
    memo_setting& operator=(memo_setting const&) = delete;
};

TEST(RecipeWalk, MatchesTheUnwinderThroughAPluginReloadedAtTheSameAddress)
{
    plugin_path const where;
    ASSERT_FALSE(where.directory.empty());
    // Each build follows each other one: the frame grows and shrinks.
    char const* const builds[] = {RELOAD_PLUGIN_SMALL, RELOAD_PLUGIN_LARGE, RELOAD_PLUGIN_MEDIUM,
                                  RELOAD_PLUGIN_SMALL, RELOAD_PLUGIN_MEDIUM, RELOAD_PLUGIN_LARGE, RELOAD_PLUGIN_SMALL};
    for (memo_use const use : {memo_use::none, memo_use::usual, memo_use::always}) {
        memo_setting const setting(use);
        for (size_t load = 0; load < sizeof builds / sizeof builds[0]; ++load) {
            char const* const build = builds[load];
            SCOPED_TRACE(testing::Message() << "memo " << static_cast<int>(use) << ", load " << load << ": " << build);
            loaded_plugin const plugin = load_plugin(where, build);
            ASSERT_NE(plugin.entry, nullptr) << dlerror();
            // Twice, so that the second walk can take frames from the memo.
            for (int walk = 0; walk < 2; ++walk) {
                call_entry_below_zeroed_pad(plugin.entry);
                size_t const plugin_frame = plugin_frame_of(through_plugin, plugin.entry);
                EXPECT_LT(plugin_frame + 2, through_plugin.way[1].count) << "the unwinder walks on past the plugin";
                EXPECT_EQ(difference(through_plugin), "");
            }
            ASSERT_EQ(dlclose(plugin.handle), 0);
        }
    }
}

// With every object's recipes kept, as before, the same reloads end the walk
// at the plugin's frame: the test above sees the fault. (The largest build's
// recipe does not pack, so it is never kept: it only follows.) The first build's
// recipe is pinned, so that no other address sharing its slot evicts it, and
// the cache is emptied afterwards.
struct kept_recipes {
    explicit kept_recipes(void const* return_address)
    {
        cs::walk_seam_every_object_lasts = true;
        cs::walk_seam_pin_recipe(return_address);
    }
    ~kept_recipes()
    {
        cs::walk_seam_recipe_pinned = false;
        cs::walk_seam_every_object_lasts = false;
        cs::walk_seam_forget_recipes();
    }
    kept_recipes(kept_recipes const&) = delete;
    kept_recipes& operator=(kept_recipes const&) = delete;
};

TEST(RecipeWalk, KeptRecipesOfAReloadedPluginEndTheWalkAtItsFrame)
{
    plugin_path const where;
    ASSERT_FALSE(where.directory.empty());
    memo_setting const no_memo(memo_use::none);
    struct order {
        char const* first;
        char const* second;
    };
    for (order const o : {order{RELOAD_PLUGIN_SMALL, RELOAD_PLUGIN_LARGE}, order{RELOAD_PLUGIN_SMALL, RELOAD_PLUGIN_MEDIUM},
                          order{RELOAD_PLUGIN_MEDIUM, RELOAD_PLUGIN_SMALL}}) {
        SCOPED_TRACE(testing::Message() << o.first << ", then " << o.second);
        loaded_plugin const first = load_plugin(where, o.first);
        ASSERT_NE(first.entry, nullptr) << dlerror();
        call_entry_below_zeroed_pad(first.entry);
        ASSERT_EQ(difference(through_plugin), "");
        size_t const first_frame = plugin_frame_of(through_plugin, first.entry);
        ASSERT_LT(first_frame, through_plugin.way[1].count);
        void const* const first_return = through_plugin.way[1].frames[first_frame];
        kept_recipes const kept(first_return);
        ASSERT_EQ(dlclose(first.handle), 0);

        loaded_plugin const second = load_plugin(where, o.second);
        ASSERT_NE(second.entry, nullptr) << dlerror();
        if (second.entry != first.entry) {
            dlclose(second.handle);
            GTEST_SKIP() << "the loader mapped the second build elsewhere than the first";
        }
        call_entry_below_zeroed_pad(second.entry);
        walk_result const& recipes = through_plugin.way[0];
        walk_result const& unwinder = through_plugin.way[1];
        size_t const second_frame = plugin_frame_of(through_plugin, second.entry);
        dlclose(second.handle);
        ASSERT_LT(second_frame + 2, unwinder.count) << "the unwinder walks on past the plugin";
        if (unwinder.frames[second_frame] != first_return)
            GTEST_SKIP() << "the builds' code differs in length on this machine: they return to different addresses";
        EXPECT_EQ(recipes.count, second_frame + 1) << "the kept recipe ends the walk at the plugin's frame";
        EXPECT_TRUE(std::equal(unwinder.frames.begin(), unwinder.frames.begin() + second_frame + 1,
                               recipes.frames.begin()));
    }
}

} // namespace
