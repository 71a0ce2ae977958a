// What callers can hand the libraries must stay harmless: collect with no
// room or an unusable array, a huge max with the room the stack needs, and
// the capture switch set to every byte value. Record shapes (every
// NumberParameters from 0 to 15) are covered by onthrow_logic_tests and the
// fuzz target.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "test_support.h"
#include "zelnor/callsnap/frames.h"
#include "zelnor/callsnap/onthrow.h"

namespace {

using zelnor::callsnap::detail::this_thread_frames;

void const* const sentinel = reinterpret_cast<void const*>(uintptr_t{0x5a5a5a5a});

TEST(BadInput, NoRoomMeansNoWriteWhateverTheArray)
{
    // Null, unmapped and misaligned arrays: with max 0 nothing is touched.
    void const** const arrays[] = {
        nullptr,
        reinterpret_cast<void const**>(uintptr_t{0x10}),
        reinterpret_cast<void const**>(uintptr_t{0x3}),
        reinterpret_cast<void const**>(~uintptr_t{0} - 7),
    };
    for (void const** out : arrays) {
        for (size_t skip : {size_t{0}, size_t{1}, size_t{1000}, SIZE_MAX})
            EXPECT_EQ(this_thread_frames::collect(out, 0, skip), 0u) << out << " skip " << skip;
    }
}

TEST_NOINLINE size_t collect_deep(int depth, void const** out, size_t max, size_t skip)
{
    if (depth == 0)
        return this_thread_frames::collect(out, max, skip);
    size_t const n = collect_deep(depth - 1, out, max, skip);
    TEST_NO_TAIL_CALL();
    return n;
}

TEST(BadInput, HugeMaxWritesOnlyTheFramesThatExist)
{
    // The array has room for the whole stack; max promises far more.
    std::vector<void const*> frames(4096, sentinel);
    for (size_t max : {SIZE_MAX, SIZE_MAX / 2, size_t{1} << 31}) {
        for (size_t skip : {0, 1, 2, 5}) {
            std::fill(frames.begin(), frames.end(), sentinel);
            size_t const n = collect_deep(20, frames.data(), max, skip);
            ASSERT_GT(n, 20 - skip) << "max " << max << " skip " << skip;
            ASSERT_LT(n, frames.size());
            for (size_t i = 0; i < n; ++i)
                ASSERT_NE(frames[i], nullptr) << "frame " << i;
            for (size_t i = n; i < frames.size(); ++i)
                ASSERT_EQ(frames[i], sentinel) << "written past the stack at " << i;
        }
    }
}

struct error {};

TEST(BadInput, EveryNonZeroSwitchByteMeansOn)
{
    unsigned char& capture = *zelnor_callsnap_impl_ref_capture_callsnaps_at_throw();
    for (int value = 0; value <= 255; ++value) {
        capture = static_cast<unsigned char>(value);
        try {
            throw error{};
        } catch (error const&) {
            bool const recorded = zelnor_callsnap_impl_current_exception_callsnap() != nullptr;
            EXPECT_EQ(recorded, value != 0) << "switch byte " << value;
        }
        EXPECT_EQ(capture, value) << "the library wrote the switch";
    }
    capture = 1;
}

} // namespace
