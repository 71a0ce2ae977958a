// collect() allocates nothing and takes no lock, from its very first call:
// it must be safe inside a first-chance exception hook.
#include <gtest/gtest.h>

#include <link.h>
#include <pthread.h>

#include <array>
#include <cstdlib>
#include <thread>

#include "quiet_counters.h"
#include "test_support.h"
#include "zelnor/callsnap/frames.h"

namespace {

using zelnor::callsnap::detail::this_thread_frames;

TEST_NOINLINE size_t collect_deep(int depth, void const** out, size_t max)
{
    if (depth == 0)
        return this_thread_frames::collect(out, max, 0);
    size_t const n = collect_deep(depth - 1, out, max);
    TEST_NO_TAIL_CALL();
    return n;
}

int count_objects(dl_phdr_info*, size_t, void* data)
{
    ++*static_cast<int*>(data);
    return 0;
}

// Runs first: the first call is the one most likely to set something up.
TEST(CollectIsQuiet, FromTheFirstCallOnAnyThread)
{
    std::array<void const*, 256> frames{};
    auto measure = [&] {
        arm_quiet_counters();
        size_t const n = collect_deep(40, frames.data(), frames.size());
        quiet_counts const seen = disarm_quiet_counters();
        EXPECT_GT(n, 40u);
        EXPECT_EQ(seen.allocations, 0);
        EXPECT_EQ(seen.locks, 0);
        EXPECT_EQ(seen.loader_walks, 0);
    };
    measure();
    measure();
    std::thread(measure).join();
}

TEST(CollectIsQuiet, TheCountersSeeWhatTheyCount)
{
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    int objects = 0;
    arm_quiet_counters();
    void* volatile block = std::malloc(16);
    pthread_mutex_lock(&mutex);
    pthread_mutex_unlock(&mutex);
    dl_iterate_phdr(count_objects, &objects);
    quiet_counts const seen = disarm_quiet_counters();
    std::free(block);
    EXPECT_EQ(seen.allocations, 1);
    EXPECT_EQ(seen.locks, 1);
    EXPECT_EQ(seen.loader_walks, 1);
    EXPECT_GT(objects, 0);
}

} // namespace
