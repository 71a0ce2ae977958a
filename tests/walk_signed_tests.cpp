// Built with -mbranch-protection=standard beside walk_fasttrace_tests.cpp
// (which, built so, compares the recipe walk with the unwinder through
// functions that sign their return addresses): that the signatures are
// there to strip, and that the walk's frames are plain addresses.
#include <gtest/gtest.h>

#include <cstdint>

#include "test_support.h"
#include "zelnor/callsnap/frames.h"

namespace zelnor {
namespace callsnap {
namespace detail {
extern thread_local bool walk_seam_unwinder_only;
extern thread_local size_t walk_seam_fallbacks;
} // namespace detail
} // namespace callsnap
} // namespace zelnor

namespace cs = zelnor::callsnap::detail;

namespace {

uintptr_t stripped(uintptr_t address)
{
    uintptr_t plain;
    __asm__("mov x30, %1\n\thint #7\n\tmov %0, x30" : "=r"(plain) : "r"(address) : "x30");
    return plain;
}

struct signed_frame {
    uintptr_t saved;  // this function's return address as its frame record holds it
    uintptr_t plain;  // the same, stripped
    void const* frames[64];
    size_t count;
    void const* unwinder_frames[64];
    size_t unwinder_count;
};

// Signs its return address on entry (paciasp) and saves it in its frame
// record, whose second word __builtin_frame_address(0) + 1 is.
TEST_NOINLINE void walk_from_signed_frame(signed_frame& f)
{
    f.saved = reinterpret_cast<uintptr_t>(static_cast<void**>(__builtin_frame_address(0))[1]);
    f.plain = stripped(f.saved);
    f.count = cs::this_thread_frames::collect(f.frames, 64, 0);
    cs::walk_seam_unwinder_only = true;
    f.unwinder_count = cs::this_thread_frames::collect(f.unwinder_frames, 64, 0);
    cs::walk_seam_unwinder_only = false;
    TEST_NO_TAIL_CALL();
}

TEST(SignedReturnAddresses, AreStrippedToTheUnwindersPlainAddresses)
{
    signed_frame f = {};
    size_t const fallbacks_before = cs::walk_seam_fallbacks;
    walk_from_signed_frame(f);
    if (f.saved == f.plain)
        GTEST_SKIP() << "this core does not sign return addresses (no pointer authentication): " << std::hex << f.saved;
    EXPECT_EQ(cs::walk_seam_fallbacks, fallbacks_before) << "the recipes gave way to the unwinder";
    ASSERT_GT(f.count, 2u);
    // Frame 0 lies in collect, frame 1 in walk_from_signed_frame, frame 2 is
    // the return address its frame record holds signed; every frame is plain.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(f.frames[2]), f.plain);
    for (size_t i = 0; i < f.count; ++i)
        EXPECT_EQ(reinterpret_cast<uintptr_t>(f.frames[i]), stripped(reinterpret_cast<uintptr_t>(f.frames[i])))
            << "frame " << i;
    // The same from frame 2 on: the two calls of collect return to two places.
    ASSERT_EQ(f.count, f.unwinder_count);
    for (size_t i = 2; i < f.count; ++i)
        EXPECT_EQ(f.frames[i], f.unwinder_frames[i]) << "frame " << i;
}

} // namespace
