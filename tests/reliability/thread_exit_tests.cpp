// Every thread gives back what its table holds when it ends, whatever it did:
// threads that threw in every way the library sees, threads that never threw,
// threads ended from inside a catch clause, and threads whose exit code throws
// after the release. Counted in heap blocks and bytes; under valgrind and
// LeakSanitizer the same runs must also show no byte lost.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <functional>
#include <stdexcept>
#include <vector>

#include "heap_watch.h"
#include "test_support.h"
#include "own_thread.h"
#include "zelnor/callsnap/onthrow.h"

namespace {

struct error {
    int depth;
};

void const* const* query() { return zelnor_callsnap_impl_current_exception_callsnap(); }
unsigned char& capture_switch() { return *zelnor_callsnap_impl_ref_capture_callsnaps_at_throw(); }

void nested_throws(int depth)
{
    try {
        throw error{depth};
    } catch (error const&) {
        EXPECT_EQ(query() != nullptr, capture_switch() != 0);
        if (depth > 0)
            nested_throws(depth - 1);
    }
}

// A key of this program's, made after the library's. Its destructor runs
// after the library's has released a table the thread used: a throw there
// is ignored. On a thread that never threw, the library's key is set only by
// this throw, and the release follows in the next round of destructors.
pthread_key_t late_key;
std::atomic<int> late_throws{0};
thread_local bool table_used = false;

void throw_at_thread_exit(void*)
{
    try {
        throw std::runtime_error("from a thread-exit function");
    } catch (std::exception const&) {
        EXPECT_EQ(query() != nullptr, !table_used);
        ++late_throws;
    }
}

// pthread_exit unwinds the stack with a foreign exception: through an active
// catch clause, and into a catch-all that must pass it on. The C++ runtime
// cannot stack a foreign exception on a caught one, so the two are apart.
void* end_inside_catch(void*)
{
    try {
        throw error{0};
    } catch (error const&) {
        EXPECT_NE(query(), nullptr);
        pthread_exit(nullptr);
    }
    return nullptr;
}

void* end_through_catch_all(void*)
{
    try {
        throw error{0};
    } catch (error const&) {
        EXPECT_NE(query(), nullptr);
    }
    try {
        pthread_exit(nullptr);
    } catch (...) {
        // Forced unwinding is no C++ exception: nothing answers for it.
        EXPECT_EQ(query(), nullptr);
        throw;
    }
    return nullptr;
}

void run_and_end(void* (*body)(void*))
{
    join_own_thread(start_own_thread(body, nullptr));
}

struct kase {
    char const* what;
    std::function<void()> body;
};

std::vector<kase> const& cases()
{
    static std::vector<kase> const all = {
        {"never touched the library", [] {}},
        {"only asked and switched", [] {
            EXPECT_EQ(query(), nullptr);
            capture_switch() = 0;
            capture_switch() = 1;
        }},
        {"threw once", [] { nested_throws(0); }},
        {"threw nested five deep", [] { nested_throws(4); }},
        {"threw with the switch off only", [] {
            capture_switch() = 0;
            nested_throws(0);
        }},
        {"threw, then threw again with the switch off", [] {
            nested_throws(2);
            capture_switch() = 0;
            try {
                throw error{9};
            } catch (error const&) {
                EXPECT_EQ(query(), nullptr);
            }
        }},
        {"threw inside libstdc++", [] {
            try {
                (void)std::vector<int>().at(1);
            } catch (std::out_of_range const&) {
                EXPECT_NE(query(), nullptr);
            }
        }},
        {"rethrew through exception_ptr", [] {
            try {
                std::rethrow_exception(std::make_exception_ptr(error{1}));
            } catch (error const&) {
                EXPECT_NE(query(), nullptr);
                try {
                    throw;
                } catch (error const&) {
                    EXPECT_NE(query(), nullptr);
                }
            }
        }},
        {"threw, and its exit code threw after the release", [] {
            nested_throws(1);
            table_used = true;
            pthread_setspecific(late_key, &late_key);
        }},
        {"never threw, and its exit code threw", [] { pthread_setspecific(late_key, &late_key); }},
#if TEST_FORCED_UNWIND_WORKS
        {"ended by pthread_exit inside a catch clause", [] { run_and_end(end_inside_catch); }},
        {"ended by pthread_exit through a catch-all", [] { run_and_end(end_through_catch_all); }},
#endif
    };
    return all;
}

class ThreadExit : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(pthread_key_create(&late_key, throw_at_thread_exit), 0); }
};

TEST_F(ThreadExit, EveryThreadGivesBackItsTable)
{
    constexpr int threads_per_case = 20;
#if TEST_FORCED_UNWIND_WORKS
    // The first pthread_exit loads the unwinder for good: before counting.
    run_and_end(end_inside_catch);
#else
    std::printf("pthread_exit cases left out: %s\n", TEST_FORCED_UNWIND_SKIP_REASON);
#endif
    long total_threads = 0;
    for (kase const& c : cases()) {
        long const blocks = live_heap_blocks();
        long const bytes = live_heap_bytes();
        for (int i = 0; i < threads_per_case; ++i)
            join_own_thread(start_own_thread(c.body));
        // Two at a time too: ending threads must not share anything.
        for (int i = 0; i < threads_per_case / 2; ++i) {
            own_thread const a = start_own_thread(c.body);
            own_thread const b = start_own_thread(c.body);
            join_own_thread(a);
            join_own_thread(b);
        }
        total_threads += 2 * threads_per_case;
        EXPECT_EQ(live_heap_blocks() - blocks, 0) << c.what;
        EXPECT_EQ(live_heap_bytes() - bytes, 0) << c.what;
    }
    EXPECT_EQ(late_throws.load(), 4 * threads_per_case);
    if (heap_watch_counts())
        std::printf("threads ended: %ld, heap bytes kept by ended threads: 0\n", total_threads);
    else
        std::printf("threads ended: %ld; heap not counted under valgrind: its leak check stands in\n", total_threads);
}

} // namespace
