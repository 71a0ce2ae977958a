// collect()'s recipe walk against the unwinder walk it stands in for. The
// walker's sources are compiled into this program, whose seam can send a walk
// to the unwinder: both walks start at the same call to collect and must
// store the same addresses, the same count, and nothing past it.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <sstream>
#include <stdexcept>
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
void walk_seam_pin_recipe(void const* return_address);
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

// Recipes are kept by return address and outlive the library they were read
// from: code mapped later at the same addresses is stepped with the old
// recipe. This pins that limit down as recipe_cache-inl.h states it. Two
// builds of one function (stale_thunk.c) return to the same address with
// frames of different sizes; the second stores 0 where the first one's
// recipe looks for the return address, so the walk, misled, ends there.
//
// The first build's recipe is pinned in the cache: any other frame of these
// walks whose return address shares its slot (about 1 run in 100, by where
// the loader maps the library) would otherwise evict it, and the second walk
// would read the second build's own recipe.
using thunk_function = void (*)(void (*)());

paired_capture through_thunk;

void capture_through_thunk()
{
    capture_both_ways(through_thunk, capacity, 0);
}

// One call site for both libraries: the walks differ in the thunk alone.
TEST_NOINLINE void call_thunk(thunk_function thunk)
{
    thunk(capture_through_thunk);
    TEST_NO_TAIL_CALL();
}

thunk_function thunk_in(void* library)
{
    return reinterpret_cast<thunk_function>(dlsym(library, "stale_thunk"));
}

// The index of the thunk's frame in the unwinder's walk, or its count.
size_t thunk_frame_of(paired_capture const& c, thunk_function thunk)
{
    walk_result const& unwinder = c.way[1];
    size_t i = 0;
    while (i < unwinder.count && function_of(unwinder.frames[i]) != address_of(thunk))
        ++i;
    return i;
}

struct pinned_recipe {
    explicit pinned_recipe(void const* return_address) { cs::walk_seam_pin_recipe(return_address); }
    ~pinned_recipe() { cs::walk_seam_recipe_pinned = false; }
    pinned_recipe(pinned_recipe const&) = delete;
    pinned_recipe& operator=(pinned_recipe const&) = delete;
};

TEST(RecipeWalk, StepsCodeMappedWhereAnUnloadedLibraryWasWithItsRecipes)
{
    void* const first = dlopen(STALE_THUNK_FIRST, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(first, nullptr) << dlerror();
    thunk_function const first_thunk = thunk_in(first);
    ASSERT_NE(first_thunk, nullptr);
    call_thunk(first_thunk);
    ASSERT_EQ(difference(through_thunk), "") << "walking through the first library";
    size_t const first_frame = thunk_frame_of(through_thunk, first_thunk);
    ASSERT_LT(first_frame, through_thunk.way[1].count) << "the unwinder walks through the first thunk";
    pinned_recipe const pinned(through_thunk.way[1].frames[first_frame]);
    ASSERT_EQ(dlclose(first), 0);
    if (void* const still = dlopen(STALE_THUNK_FIRST, RTLD_NOW | RTLD_NOLOAD)) {
        dlclose(still);
        GTEST_SKIP() << "the first library stayed mapped after dlclose";
    }

    void* const second = dlopen(STALE_THUNK_SECOND, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(second, nullptr) << dlerror();
    thunk_function const second_thunk = thunk_in(second);
    if (second_thunk != first_thunk) {
        dlclose(second);
        GTEST_SKIP() << "the loader mapped the second library elsewhere than the first";
    }
    call_thunk(second_thunk);
    walk_result const& recipes = through_thunk.way[0];
    walk_result const& unwinder = through_thunk.way[1];
    size_t const thunk_frame = thunk_frame_of(through_thunk, second_thunk);
    dlclose(second);
    ASSERT_LT(thunk_frame + 1, unwinder.count) << "the unwinder walks on past the thunk";
    EXPECT_EQ(recipes.count, thunk_frame + 1) << "the stale recipe ends the walk at the thunk's frame";
    EXPECT_TRUE(std::equal(unwinder.frames.begin(), unwinder.frames.begin() + thunk_frame + 1, recipes.frames.begin()))
        << "the frames up to the thunk's are the unwinder's";
}

} // namespace
