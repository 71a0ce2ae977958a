// The profile beside the throw capture and the origin library, linked before
// or after them: each of the three still sees every throw.
#include <gtest/gtest.h>

#include <stdexcept>

#include "test_support.h"
#include "zelnor/callsnap/onthrow.h"
#include "zelnor/callsnap/origin.h"
#include "zelnor/callsnap/profile.h"

namespace cs = zelnor::callsnap;

extern "C" TEST_NOINLINE void chain_throw()
{
    throw std::logic_error("chained");
}

namespace {

// One throw, asked of each library in its catch clause. Straight-line code
// apart from the loop below, so that the throw has one call site: with the
// checks' early returns inside the loop, GCC for aarch64 duplicated the call
// (two traces).
__attribute__((noipa)) void throw_and_ask_each_library()
{
    try {
        chain_throw();
    } catch (std::exception const&) {
        void const* const* const at_throw = zelnor_callsnap_impl_current_exception_callsnap();
        ASSERT_NE(at_throw, nullptr);
        EXPECT_EQ(symbol_of(at_throw[0]), "chain_throw");
        void const* const* const origin = zelnor_callsnap_origin_of_current_exception();
        ASSERT_NE(origin, nullptr);
        EXPECT_EQ(symbol_of(origin[0]), "chain_throw");
        EXPECT_EQ(origin[1], at_throw[1]);
    }
    TEST_NO_TAIL_CALL();
}

// Not specialised for its count, so never unrolled into several call sites.
__attribute__((noipa)) void repeat_throws(int times)
{
    for (int i = 0; i < times; ++i)
        throw_and_ask_each_library();
    TEST_NO_TAIL_CALL();
}

TEST(ProfileBesideOtherHooks, EveryLibraryAnswersForEveryThrow)
{
    cs::reset_exception_profile();
    repeat_throws(3);
    cs::exception_profile const profile = cs::exception_profile_now();
    EXPECT_EQ(profile.total_throws, 3u);
    ASSERT_EQ(profile.sites.size(), 1u);
    EXPECT_EQ(symbol_of(profile.sites[0].trace.at(0).address), "chain_throw");
    EXPECT_EQ(profile.sites[0].type_name, "std::logic_error");
    EXPECT_FALSE(profile.sites[0].caught_at == cs::frame());
}

} // namespace
