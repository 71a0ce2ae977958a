// The throw-capture library loaded late (by dlopen, after libstdc++) sees no
// throw, but it registers, makes its thread-exit key and unloads. Cycle that
// many times while other threads throw and end: nothing may crash, resident
// memory may not grow, and afterwards exceptions behave as they did before.
//
// CALLSNAP_UNLOAD_CYCLES sets the cycles (default 1000).
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "behaviour.h"
#include "churn.h"
#include "measure.h"

namespace {

using query_fn = void const* const* (*)();
using switch_fn = unsigned char* (*)();

TEST(LateUnload, CyclesWhileThreadsThrowAndEnd)
{
    std::string const before = behaviour::fingerprint();
    long const cycles = cycles_from_environment(1000);

    std::atomic<bool> stop{false};
    std::atomic<long> thrown{0};
    std::vector<std::thread> throwers;
    start_churn(throwers, 2, stop, thrown);

    long rss_early = 0;
    for (long cycle = 0; cycle < cycles; ++cycle) {
        char const* const library = cycle % 2 == 0 ? ONTHROW_DBG : ONTHROW_REL;
        void* const handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
        auto const query = reinterpret_cast<query_fn>(dlsym(handle, "zelnor_callsnap_impl_current_exception_callsnap"));
        auto const capture = reinterpret_cast<switch_fn>(dlsym(handle, "zelnor_callsnap_impl_ref_capture_callsnaps_at_throw"));
        ASSERT_NE(query, nullptr);
        ASSERT_NE(capture, nullptr);
        ASSERT_EQ(*capture(), 1);
        try {
            throw std::logic_error("main");
        } catch (std::exception const&) {
            ASSERT_EQ(query(), nullptr) << "a late-loaded library answered";
        }
        ASSERT_EQ(dlclose(handle), 0);
        if (cycle == cycles / 10)
            rss_early = resident_kib();
    }
    long const rss_late = resident_kib();
    stop = true;
    for (std::thread& t : throwers)
        t.join();

    EXPECT_EQ(behaviour::fingerprint(), before);
    if (rss_is_meaningful()) {
        EXPECT_LE(rss_late - rss_early, 1024) << "resident memory grew from " << rss_early << " KiB to " << rss_late << " KiB";
    }
    std::printf("late load and unload: cycles %ld, throws by other threads %ld, resident KiB after %ld cycles %ld, at the end %ld\n",
        cycles, thrown.load(), cycles / 10, rss_early, rss_late);
}

} // namespace
