// Re-entrancy and fork with the real library. This program puts itself in
// front of the walking library's collect, which the throw capture calls while
// it records a throw: from there it can act at a known moment inside the
// interceptor, with the table mid-update.
// - A signal raised there, whose handler throws and catches: the nested throw
//   is not recorded and its catch clause is answered null; the interrupted
//   throw is recorded as if nothing had happened.
// - A fork made by another thread while one thread is held there: the
//   child's table, copied from the forking thread, answers and records as
//   before; threads started in the child throw and end normally.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "test_support.h"
#include "zelnor/callsnap/frames.h"
#include "zelnor/callsnap/onthrow.h"

#if defined(__SANITIZE_THREAD__)
#  define UNDER_THREAD_SANITIZER 1
#elif defined(__has_feature)
#  if __has_feature(thread_sanitizer)
#    define UNDER_THREAD_SANITIZER 1
#  endif
#endif
#ifndef UNDER_THREAD_SANITIZER
#  define UNDER_THREAD_SANITIZER 0
#endif
#if defined(__SANITIZE_ADDRESS__)
#  define UNDER_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#  if __has_feature(address_sanitizer)
#    define UNDER_ADDRESS_SANITIZER 1
#  endif
#endif
#ifndef UNDER_ADDRESS_SANITIZER
#  define UNDER_ADDRESS_SANITIZER 0
#endif

namespace {

// What to do, once, on this thread, the next time the capture asks collect.
thread_local void (*during_capture)() = nullptr;

using collect_fn = size_t (*)(void const**, size_t, size_t);

collect_fn real_collect()
{
    static collect_fn const next = reinterpret_cast<collect_fn>(dlsym(RTLD_NEXT,
        sizeof(size_t) == 8 ? "_ZN6zelnor8callsnap6detail18this_thread_frames7collectEPPKvmm"
                            : "_ZN6zelnor8callsnap6detail18this_thread_frames7collectEPPKvjj"));
    return next;
}

} // namespace

// In front of the walking library's definition. It passes over its own frame,
// so the trace is the one the library alone would take.
TEST_NOINLINE size_t zelnor::callsnap::detail::this_thread_frames::collect(void const** out, size_t max, size_t skip) noexcept
{
    if (void (*const action)() = during_capture) {
        during_capture = nullptr;
        action();
    }
    size_t const n = real_collect()(out, max, skip + 1);
    TEST_NO_TAIL_CALL();
    return n;
}

struct site_error {
    int site;
};

// Throw sites, each the one frame its trace must show.
[[noreturn]] TEST_NOINLINE void throw_outer() { throw site_error{1}; }
[[noreturn]] TEST_NOINLINE void throw_inner() { throw site_error{2}; }
[[noreturn]] TEST_NOINLINE void throw_in_handler() { throw site_error{3}; }
[[noreturn]] TEST_NOINLINE void throw_in_child() { throw site_error{4}; }

namespace {

void const* const* query() { return zelnor_callsnap_impl_current_exception_callsnap(); }

// --- A signal whose handler throws, raised inside the interceptor --------------

struct handler_report {
    int calls = 0;
    bool caught = false;
    bool answered = false;
    bool errno_kept = true;
};
handler_report report;

void throwing_handler(int)
{
    int const saved = errno;
    ++report.calls;
    try {
        throw_in_handler();
    } catch (site_error const& e) {
        report.caught = e.site == 3;
        report.answered = query() != nullptr;
    }
    report.errno_kept = errno == saved;
    errno = saved;
}

TEST(SignalInsideTheInterceptor, NestedThrowIsIgnoredAndTheOuterOneRecorded)
{
    struct sigaction action{};
    action.sa_handler = throwing_handler;
    sigemptyset(&action.sa_mask);
    struct sigaction previous{};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    for (bool nested : {false, true}) {
        report = {};
        // Inside a catch clause or not: the outer throw grows or starts the table.
        auto raise_during_capture = [] { during_capture = [] { raise(SIGUSR1); }; };
        try {
            if (nested) {
                try {
                    throw_outer();
                } catch (site_error const&) {
                    raise_during_capture();
                    throw_inner();
                }
            } else {
                raise_during_capture();
                throw_inner();
            }
        } catch (site_error const& e) {
            EXPECT_EQ(e.site, 2);
            EXPECT_EQ(report.calls, 1) << "the signal was not raised inside the capture";
            EXPECT_TRUE(report.caught);
            EXPECT_FALSE(report.answered) << "the handler's throw was answered during the update";
            EXPECT_TRUE(report.errno_kept);
            void const* const* const trace = query();
            EXPECT_TRUE(trace_shows(trace, &throw_inner)) << "the interrupted throw lost its trace";
            EXPECT_FALSE(trace_shows(trace, &throw_in_handler));
        }
        // The table is whole: the next throws record and answer normally.
        try {
            throw_outer();
        } catch (site_error const&) {
            EXPECT_TRUE(trace_shows(query(), &throw_outer));
            try {
                throw_inner();
            } catch (site_error const&) {
                EXPECT_TRUE(trace_shows(query(), &throw_inner));
            }
            EXPECT_TRUE(trace_shows(query(), &throw_outer));
        }
    }
    sigaction(SIGUSR1, &previous, nullptr);
}

// --- fork while another thread is mid-throw ------------------------------------

// One thread held inside the interceptor until the fork is done.
struct hold {
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;
    bool released = false;
};
hold* the_hold = nullptr;

void wait_inside_capture()
{
    std::unique_lock<std::mutex> lock(the_hold->mutex);
    the_hold->holding = true;
    the_hold->changed.notify_all();
    the_hold->changed.wait(lock, [] { return the_hold->released; });
}

// Checks made in the child; returns a bit per failed check, for the exit code.
int child_checks()
{
    int failures = 0;
    // The forking thread was inside a catch clause of a recorded throw.
    if (!trace_shows(query(), &throw_outer))
        failures |= 1;
    try {
        throw_in_child();
    } catch (site_error const&) {
        if (!trace_shows(query(), &throw_in_child))
            failures |= 2;
        try {
            throw_inner();
        } catch (site_error const&) {
            if (!trace_shows(query(), &throw_inner))
                failures |= 4;
        }
        if (!trace_shows(query(), &throw_in_child))
            failures |= 8;
    }
    unsigned char& capture = *zelnor_callsnap_impl_ref_capture_callsnaps_at_throw();
    capture = 0;
    try {
        throw_in_child();
    } catch (site_error const&) {
        if (query() != nullptr)
            failures |= 16;
    }
    capture = 1;
    // ThreadSanitizer cannot start threads after a multi-threaded fork.
    if (!UNDER_THREAD_SANITIZER) {
        bool thread_ok = false;
        std::thread([&] {
            try {
                throw_in_child();
            } catch (site_error const&) {
                thread_ok = trace_shows(query(), &throw_in_child);
            }
        }).join();
        if (!thread_ok)
            failures |= 32;
    }
    return failures;
}

// The child reports through a pipe and then ends by SIGKILL, so that no
// exit-time leak check runs in it: the tables of the parent's other threads
// are copied into the child and never released there, by design.
void fork_and_check(char const* when)
{
    int channel[2];
    ASSERT_EQ(pipe(channel), 0);
    pid_t const child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int const failures = child_checks();
        if (write(channel[1], &failures, sizeof failures) != static_cast<ssize_t>(sizeof failures))
            _exit(1);
        kill(getpid(), SIGKILL);
    }
    close(channel[1]);
    int failures = -1;
    ssize_t const got = read(channel[0], &failures, sizeof failures);
    close(channel[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof failures)) << when << ": the child did not report";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << when;
    EXPECT_EQ(failures, 0) << when << ": failed checks in the child";
}

TEST(Fork, ChildTableStaysUsableWhileAnotherThreadIsMidThrow)
{
    hold h;
    the_hold = &h;
    bool other_traced = false;
    std::thread other([&] {
        try {
            during_capture = wait_inside_capture;
            throw_inner();
        } catch (site_error const&) {
            other_traced = trace_shows(query(), &throw_inner);
        }
    });
    try {
        throw_outer();
    } catch (site_error const&) {
        {
            std::unique_lock<std::mutex> lock(h.mutex);
            h.changed.wait(lock, [&] { return h.holding; });
        }
        fork_and_check("another thread held inside the interceptor");
        {
            std::lock_guard<std::mutex> lock(h.mutex);
            h.released = true;
        }
        h.changed.notify_all();
        other.join();
        EXPECT_TRUE(other_traced) << "the held thread's throw was not recorded";
        EXPECT_TRUE(trace_shows(query(), &throw_outer));
    }
    the_hold = nullptr;
}

TEST(Fork, ManyForksWhileThreadsThrowAndEnd)
{
    if (UNDER_ADDRESS_SANITIZER)
        GTEST_SKIP() << "AddressSanitizer's allocator keeps the locks other threads held at the fork, "
                        "so the child can hang in its first allocation";
    std::atomic<bool> stop{false};
    std::atomic<long> throws{0};
    std::vector<std::thread> throwers;
    for (int t = 0; t < 3; ++t) {
        throwers.emplace_back([&] {
            while (!stop) {
                std::thread([&] {
                    for (int i = 0; i < 50; ++i) {
                        try {
                            throw_outer();
                        } catch (site_error const&) {
                            try {
                                throw_inner();
                            } catch (site_error const&) {
                                EXPECT_TRUE(trace_shows(query(), &throw_inner));
                            }
                        }
                        ++throws;
                    }
                }).join();
            }
        });
    }
    int forks = 40;
    if (char const* text = std::getenv("CALLSNAP_FORKS"))
        forks = std::atoi(text);
    try {
        throw_outer();
    } catch (site_error const&) {
        for (int i = 0; i < forks; ++i)
            fork_and_check("threads throwing and ending around the fork");
    }
    stop = true;
    for (std::thread& t : throwers)
        t.join();
    std::printf("forks %d, throws by other threads meanwhile %ld\n", forks, throws.load());
}

} // namespace
