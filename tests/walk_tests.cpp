// collect() of the walking backend, against a real stack.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "test_support.h"
#include "zelnor/callsnap/frames.h"

using zelnor::callsnap::detail::this_thread_frames;

// Outside an anonymous namespace so that dladdr can name them.
void const* const sentinel = reinterpret_cast<void const*>(uintptr_t{0x5a5a5a5a});

struct capture {
    std::array<void const*, 512> frames;
    size_t count;
    void const* return_address; // where the capturing function returns to
};

TEST_NOINLINE capture capture_here(size_t max, size_t skip)
{
    capture c;
    c.frames.fill(sentinel);
    c.count = this_thread_frames::collect(c.frames.data(), max, skip);
    c.return_address = __builtin_return_address(0);
    TEST_NO_TAIL_CALL();
    return c;
}

TEST_NOINLINE capture capture_at_depth(int depth, size_t max, size_t skip)
{
    if (depth <= 0)
        return capture_here(max, skip);
    capture c = capture_at_depth(depth - 1, max, skip);
    TEST_NO_TAIL_CALL();
    return c;
}

namespace {

// Every program and library here is built with its configuration's own
// flags, whatever build type or flags the user gives CMake: the debug one
// unoptimised with assertions on, the release one optimised without.
TEST(BuildConfiguration, FlagsAreTheConfigurationsOwn)
{
#ifndef CALLSNAP_CONFIG_DEBUG
    FAIL() << "no configuration given";
#elif CALLSNAP_CONFIG_DEBUG
#  ifdef __OPTIMIZE__
    ADD_FAILURE() << "debug configuration built optimised";
#  endif
#  ifdef NDEBUG
    ADD_FAILURE() << "debug configuration built with NDEBUG";
#  endif
#else
#  ifndef __OPTIMIZE__
    ADD_FAILURE() << "release configuration built unoptimised";
#  endif
#  ifndef NDEBUG
    ADD_FAILURE() << "release configuration built without NDEBUG";
#  endif
#endif
}

TEST(Collect, SkipZeroStartsInsideCollect)
{
    capture const c = capture_here(8, 0);
    ASSERT_GE(c.count, 3u);
    EXPECT_EQ(function_of(c.frames[0]), address_of(&this_thread_frames::collect))
        << symbol_of(c.frames[0]);
    EXPECT_EQ(function_of(c.frames[1]), address_of(&capture_here));
}

TEST(Collect, EachSkipPassesOverOneFrame)
{
    // skip 1: the caller of collect, then its caller, just after each call.
    capture const c = capture_here(8, 1);
    ASSERT_GE(c.count, 2u);
    EXPECT_EQ(function_of(c.frames[0]), address_of(&capture_here)) << symbol_of(c.frames[0]);
    EXPECT_EQ(c.frames[1], c.return_address);

    capture const outer = capture_here(8, 2);
    ASSERT_GE(outer.count, 1u);
    EXPECT_EQ(outer.frames[0], outer.return_address);
}

TEST(Collect, MaxZeroStoresNothing)
{
    capture const c = capture_here(0, 0);
    EXPECT_EQ(c.count, 0u);
    for (void const* slot : c.frames)
        ASSERT_EQ(slot, sentinel);
}

TEST(Collect, DeepStackFillsExactlyMax)
{
    for (size_t max : {1u, 2u, 64u, 200u}) {
        capture const c = capture_at_depth(300, max, 1);
        EXPECT_EQ(c.count, max);
        EXPECT_EQ(function_of(c.frames[0]), address_of(&capture_here));
        for (size_t i = 1; i < max; ++i)
            ASSERT_EQ(function_of(c.frames[i]), address_of(&capture_at_depth)) << "frame " << i;
        for (size_t i = max; i < c.frames.size(); ++i)
            ASSERT_EQ(c.frames[i], sentinel) << "written past max at " << i;
    }
}

TEST(Collect, ShallowStackStopsAtItsBottom)
{
    capture const c = capture_here(512, 0);
    ASSERT_GT(c.count, 3u);
    ASSERT_LT(c.count, c.frames.size());
    for (size_t i = 0; i < c.count; ++i)
        ASSERT_NE(c.frames[i], nullptr);
    for (size_t i = c.count; i < c.frames.size(); ++i)
        ASSERT_EQ(c.frames[i], sentinel);

    // Skipping exactly to the bottom, or past it, yields nothing.
    EXPECT_EQ(capture_here(8, c.count).count, 0u);
    EXPECT_EQ(capture_here(8, 100000).count, 0u);
    EXPECT_EQ(capture_here(8, c.count - 1).count, 1u);
}

TEST(Dump, BothFormsAnswerZeroAndReadNothing)
{
    void const* frames[2] = {sentinel, sentinel};
    using zelnor::callsnap::detail::dump;
    EXPECT_EQ(dump(static_cast<char const*>(nullptr), nullptr, 0), 0u);
    EXPECT_EQ(dump(static_cast<char const*>(nullptr), nullptr, 99), 0u);
    EXPECT_EQ(dump("/nonexistent/dir/file", frames, 2), 0u);
    EXPECT_EQ(dump(static_cast<void*>(nullptr), nullptr, 99), 0u);
    EXPECT_EQ(dump(reinterpret_cast<void*>(intptr_t{-1}), frames, 2), 0u);
}

} // namespace
