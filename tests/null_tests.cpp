// The null backend answers every call with nothing and touches nothing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zelnor/callsnap/frame.h"
#include "zelnor/callsnap/frames.h"
#include "zelnor/callsnap/onthrow.h"

namespace {

namespace cs = zelnor::callsnap;
using cs::detail::this_thread_frames;

// The tests compare this value and pass it on but never follow it. Being non-null, it reveals a
// slot overwritten with null as well as one that received an address.
void const* const sentinel = reinterpret_cast<void const*>(uintptr_t{0x5a5a5a5a});

TEST(NullBackend, CollectLeavesTheArrayAlone)
{
    std::array<void const*, 16> frames;
    frames.fill(sentinel);
    // The pairs run from no room at all to a skip far beyond the sixteen slots.
    struct { size_t max, skip; } const cases[] = {{0, 0}, {1, 0}, {16, 1}, {16, 100000}};
    for (auto const& c : cases) {
        EXPECT_EQ(this_thread_frames::collect(frames.data(), c.max, c.skip), 0u);
        for (void const* slot : frames)
            ASSERT_EQ(slot, sentinel);
    }
    // Nothing is read or written, so neither a null array nor a huge max matters.
    EXPECT_EQ(this_thread_frames::collect(nullptr, 0, 0), 0u);
    EXPECT_EQ(this_thread_frames::collect(nullptr, SIZE_MAX, 0), 0u);
}

TEST(NullBackend, DumpsWriteNothing)
{
    char path[] = "/tmp/callsnap-null-XXXXXX";
    // mkstemp writes the name it created back into path, so the same file can be offered below by
    // name and by descriptor.
    int const fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string const before = "existing content\n";
    ASSERT_EQ(write(fd, before.data(), before.size()), static_cast<ssize_t>(before.size()));

    void const* frames[] = {sentinel, sentinel};
    using cs::detail::dump;
    EXPECT_EQ(dump(path, frames, 2), 0u);
    // The casts choose between the overload taking a path and the one taking a void pointer; a
    // bare nullptr would fit both and not compile.
    EXPECT_EQ(dump(static_cast<char const*>(nullptr), nullptr, 5), 0u);
    EXPECT_EQ(dump(reinterpret_cast<void*>(static_cast<intptr_t>(fd)), frames, 2), 0u);
    EXPECT_EQ(dump(static_cast<void*>(nullptr), nullptr, 5), 0u);
    EXPECT_EQ(dump(reinterpret_cast<void*>(intptr_t{-1}), frames, 2), 0u);

    close(fd);
    std::ifstream in(path);
    std::stringstream after;
    after << in.rdbuf();
    std::remove(path);
    // A dump that truncated the file or appended to it would change this text.
    EXPECT_EQ(after.str(), before);
}

TEST(NullBackend, DecodingAnswersEmpty)
{
    cs::frame garbage;
    garbage.address = sentinel;
    cs::frame const frames[] = {cs::frame{}, garbage};
    for (cs::frame const& f : frames) {
        EXPECT_EQ(f.name(), "");
        EXPECT_EQ(f.source_file(), "");
        EXPECT_EQ(f.source_line(), 0u);
        EXPECT_EQ(cs::to_string(f), "");
    }
    EXPECT_EQ(cs::detail::to_string(frames, 2), "");
    // With 1000 frames announced and no array behind them, a single read would go through a null
    // pointer.
    EXPECT_EQ(cs::detail::to_string(nullptr, 1000), "");
}

TEST(NullBackend, ReturnNullptrOnEveryThread)
{
    EXPECT_EQ(zelnor_callsnap_impl_return_nullptr(), nullptr);
    std::vector<std::thread> threads;
    std::array<void const* const*, 4> answers;
    // Filled with a non-null value, so a thread that stored nothing fails the check as well.
    answers.fill(&sentinel);
    // i is copied because the loop moves on. Each thread writes an element of its own, and the
    // array is read after the joins, so no lock is needed.
    for (size_t i = 0; i < answers.size(); ++i)
        threads.emplace_back([&answers, i] { answers[i] = zelnor_callsnap_impl_return_nullptr(); });
    for (auto& t : threads)
        t.join();
    for (auto answer : answers)
        EXPECT_EQ(answer, nullptr);
}

} // namespace
