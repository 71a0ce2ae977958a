// The uncaught-exception report where it used to fail: several threads
// terminating at once, terminate with no exception, and the places where
// symbolising could hang (the symbol state held by an interrupted frame of
// the same thread, a signal handler, a child forked while another thread
// held the state). Each case runs in a child process with a time limit.
//
// The test program defines open(): the library reads a newly loaded
// object's file while it holds the symbol state, so a hook there acts at a
// known point inside it.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_run.h"
#include "test_support.h"
#include "zelnor/callsnap/frame.h"
#include "zelnor/callsnap/uncaught.h"

namespace cs = zelnor::callsnap;

namespace {

// Called once, from the next open of the probe library's file.
std::atomic<void (*)()> inside_open{nullptr};

int open_then_forward(char const* name, char const* path, int flags, mode_t mode)
{
    if (strstr(path, "libsymbols_probe") != nullptr) {
        if (void (*const hook)() = inside_open.exchange(nullptr))
            hook();
    }
    using open_function = int (*)(char const*, int, ...);
    auto const next = reinterpret_cast<open_function>(dlsym(RTLD_NEXT, name));
    return next(path, flags, mode);
}

} // namespace

// By their symbols: with 64-bit file offsets the headers' open is open64.
extern "C" int interposed_open(char const* path, int flags, ...) __asm__("open");
extern "C" int interposed_open64(char const* path, int flags, ...) __asm__("open64");

extern "C" int interposed_open(char const* path, int flags, ...)
{
    va_list rest;
    va_start(rest, flags);
    mode_t const mode = (flags & O_CREAT) != 0 ? static_cast<mode_t>(va_arg(rest, int)) : 0;
    va_end(rest);
    return open_then_forward("open", path, flags, mode);
}

extern "C" int interposed_open64(char const* path, int flags, ...)
{
    va_list rest;
    va_start(rest, flags);
    mode_t const mode = (flags & O_CREAT) != 0 ? static_cast<mode_t>(va_arg(rest, int)) : 0;
    va_end(rest);
    return open_then_forward("open64", path, flags, mode);
}

namespace {

// Loads the probe library and names one of its functions: the library
// opens the probe's file inside the symbol state, where `hook` runs.
std::string name_in_probe_with(void (*hook)())
{
    void* const probe = dlopen(PROBE, RTLD_NOW);
    void* const function = probe != nullptr ? dlsym(probe, "symbols_probe_capture") : nullptr;
    inside_open.store(hook);
    return cs::frame(static_cast<char const*>(function) + 1).name();
}

[[noreturn]] TEST_NOINLINE void uncaught_throw_on_thread()
{
    throw std::runtime_error("one of several");
}

TEST_NOINLINE void terminate_without_exception()
{
    std::terminate();
    TEST_NO_TAIL_CALL();
}

TEST(UncaughtReport, OneFullReportWhenThreadsTerminateTogether)
{
    child_outcome const outcome = run_in_child([] {
        cs::print_uncaught_exceptions();
        pthread_barrier_t together;
        pthread_barrier_init(&together, nullptr, 4);
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i)
            threads.emplace_back([&together] {
                pthread_barrier_wait(&together);
                uncaught_throw_on_thread();
            });
        for (std::thread& thread : threads)
            thread.join();
    });
    ASSERT_TRUE(outcome.finished) << outcome.errors;
    EXPECT_EQ(terminating_signal(outcome), SIGABRT) << outcome.errors;
    EXPECT_EQ(count_of(outcome.errors, "uncaught exception of type std::runtime_error\n"), 1u) << outcome.errors;
    EXPECT_NE(outcome.errors.find("uncaught_throw_on_thread() at "), std::string::npos) << outcome.errors;
}

TEST(UncaughtReport, TerminateWithoutAnExceptionShowsTheStack)
{
    child_outcome const outcome = run_in_child([] {
        cs::print_uncaught_exceptions();
        terminate_without_exception();
    });
    ASSERT_TRUE(outcome.finished) << outcome.errors;
    EXPECT_EQ(terminating_signal(outcome), SIGABRT) << outcome.errors;
    // std::terminate's frames come first, then the caller.
    EXPECT_TRUE(testing::internal::RE::PartialMatch(
        outcome.errors, testing::internal::RE("\nterminate called with no exception in flight\n  stack at terminate:\n"
                                              "((#[0-2]|   \\.\\.\\.) [^\n]*\n)+#[1-3] [^\n]*terminate_without_exception\\(\\)")))
        << outcome.errors;
}

// --- Both reports installed, nested exceptions -----------------------------------

[[noreturn]] TEST_NOINLINE void throw_inner_cause()
{
    throw std::logic_error("inner cause");
}

[[noreturn]] TEST_NOINLINE void throw_three_levels()
{
    try {
        try {
            throw_inner_cause();
        } catch (...) {
            std::throw_with_nested(std::runtime_error("middle"));
        }
    } catch (...) {
        std::throw_with_nested(std::runtime_error("outer"));
    }
    abort(); // not reached
}

[[noreturn]] TEST_NOINLINE void throw_nested_int()
{
    try {
        throw 42;
    } catch (...) {
        std::throw_with_nested(std::runtime_error("around an int"));
    }
    abort(); // not reached
}

// A what() that faults: the report itself meets the fault.
struct faulting_what : std::exception {
    char const* what() const noexcept override
    {
        return *static_cast<char const* volatile*>(nullptr);
    }
};

template <void (*Thrower)()>
void escape_noexcept() noexcept
{
    Thrower();
}

[[noreturn]] TEST_NOINLINE void throw_faulting_what()
{
    throw faulting_what();
}

struct pair_case {
    char const* label;
    void (*install)();
    void (*body)() noexcept;
    std::vector<char const*> expected; // in this order
    bool faults;                       // the sanitizers take a fault before the report does
};

void both_uncaught_first()
{
    cs::print_uncaught_exceptions();
    cs::print_crashes();
}

void both_crashes_first()
{
    cs::print_crashes();
    cs::print_uncaught_exceptions();
}

// One report per death, told whole, and the status of the same death
// without callsnap: SIGABRT.
TEST(UncaughtReport, OneReportPerDeathWithNestedExceptions)
{
    pair_case const cases[] = {
        {"uncaught, then crashes installed", both_uncaught_first, escape_noexcept<uncaught_throw_on_thread>,
         {"uncaught exception of type std::runtime_error\n  what(): one of several\n", "uncaught_throw_on_thread() at "}, false},
        {"crashes, then uncaught installed", both_crashes_first, escape_noexcept<uncaught_throw_on_thread>,
         {"uncaught exception of type std::runtime_error\n  what(): one of several\n", "uncaught_throw_on_thread() at "}, false},
        {"three levels, outermost first", both_uncaught_first, escape_noexcept<throw_three_levels>,
         {"uncaught exception of type " TEST_NESTED_TYPE("std::runtime_error") "\n  what(): outer\n",
          "throw_three_levels() at ",
          "\n  nested exception of type " TEST_NESTED_TYPE("std::runtime_error") "\n    what(): middle\n",
          "\n  nested exception of type std::logic_error\n    what(): inner cause\n"}, false},
        {"a nested exception that is no std::exception", both_uncaught_first, escape_noexcept<throw_nested_int>,
         {"  what(): around an int\n", "\n  nested exception of type int\n"}, false},
        {"a fault inside the report", both_uncaught_first, escape_noexcept<throw_faulting_what>,
         {"callsnap: could not finish the uncaught-exception report (signal 11 (SIGSEGV) inside the report)\n"}, true},
    };
    for (pair_case const& c : cases) {
#if defined(CALLSNAP_TEST_SANITIZER)
        if (c.faults) {
            printf("[  SKIPPED ] %s: the sanitizer takes the fault before the report does\n", c.label);
            continue;
        }
#endif
        child_outcome const outcome = run_in_child([&c] {
            c.install();
            c.body();
        });
        ASSERT_TRUE(outcome.finished) << c.label << ": hung\n" << outcome.errors;
        EXPECT_EQ(terminating_signal(outcome), SIGABRT) << c.label << "\n" << outcome.errors;
        size_t at = 0;
        for (char const* part : c.expected) {
            size_t const found = outcome.errors.find(part, at);
            EXPECT_NE(found, std::string::npos) << c.label << ": " << part << "\n" << outcome.errors;
            at = found == std::string::npos ? at : found;
        }
        EXPECT_EQ(count_of(outcome.errors, "callsnap: fatal signal"), 0u) << c.label << "\n" << outcome.errors;
        // At a line's start: the runtime's own terminate handler, called
        // after the report, says "terminating with uncaught exception of type".
        EXPECT_LE(count_of("\n" + outcome.errors, "\nuncaught exception of type"), 1u)
            << c.label << "\n" << outcome.errors;
        // None of callsnap's own frames: not the report's, nor the rethrows
        // that find the nested levels (the throw capture keeps those).
        EXPECT_EQ(outcome.errors.find("zelnor::callsnap::"), std::string::npos) << c.label << "\n" << outcome.errors;
        EXPECT_EQ(outcome.errors.find("libzelnor_callsnap_symbols"), std::string::npos)
            << c.label << "\n" << outcome.errors;
    }
}

// --- Where names could hang -------------------------------------------------------

void terminate_now()
{
    std::terminate();
}

void on_signal_terminate(int)
{
    std::terminate();
}

void raise_signal_that_terminates()
{
    signal(SIGUSR1, on_signal_terminate);
    raise(SIGUSR1);
}

std::atomic<int> name_in_handler{-1}; // its length

void on_signal_name(int)
{
    name_in_handler.store(static_cast<int>(cs::frame(reinterpret_cast<void const*>(&on_signal_name)).name().size()));
}

std::atomic<bool> holding{false};
std::atomic<bool> release{false};

void hold_until_released()
{
    holding.store(true);
    while (!release.load())
        sched_yield();
}

// A child made without the fork handlers (as a crash handler or clone
// would) while another thread holds the symbol state. The child's report
// ends through an earlier handler that exits with 7 (abort would signal
// the parent's thread id, which such a child still carries).
void raw_fork_while_another_thread_holds()
{
    std::thread holder([] { name_in_probe_with(hold_until_released); });
    while (!holding.load())
        sched_yield();
#if defined(SYS_fork)
    long const pid = syscall(SYS_fork);
#else
    long const pid = syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0); // aarch64 has only clone
#endif
    if (pid == 0) {
        std::set_terminate([] { _exit(7); });
        cs::print_uncaught_exceptions();
        terminate_now();
    }
    int status = 0;
    waitpid(static_cast<pid_t>(pid), &status, 0);
    release.store(true);
    holder.join();
    fprintf(stderr, "child exit %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    _exit(0);
}

// fork() waits for the symbol state: every child finds it free and
// consistent, and names its frames.
void fork_while_another_thread_symbolises()
{
    std::atomic<bool> stop{false};
    std::thread busy([&stop] {
        while (!stop.load())
            cs::frame(reinterpret_cast<void const*>(&fork_while_another_thread_symbolises)).name();
    });
    for (int i = 0; i < 6; ++i) {
        pid_t const pid = fork();
        if (pid == 0) {
            cs::print_uncaught_exceptions();
            // Out of a noexcept function: nothing above catches it.
            []() noexcept { uncaught_throw_on_thread(); }();
        }
        int status = 0;
        waitpid(pid, &status, 0);
        fprintf(stderr, "child signal %d\n", WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    }
    stop.store(true);
    busy.join();
    _exit(0);
}

struct hang_case {
    char const* label;
    void (*body)();
    std::vector<char const*> expected; // each in the output
};

TEST(UncaughtReport, NeverHangsWhereNamesCannotBeHad)
{
    std::string const raw_line = "\n#0 0x";
    hang_case const cases[] = {
        {"terminate inside the symbol state on the same thread",
         [] {
             cs::print_uncaught_exceptions();
             name_in_probe_with(terminate_now);
         },
         {"terminate called with no exception in flight\n  stack at terminate (names not available: the symbol state "
          "is busy):\n#0 0x"}},
        {"terminate in a signal handler",
         [] {
             cs::print_uncaught_exceptions();
             raise_signal_that_terminates();
         },
         {"stack at terminate (names not available: in a signal handler):\n#0 0x"}},
        {"a child forked without the fork handlers while another thread holds the state",
         [] {
             raw_fork_while_another_thread_holds();
         },
         {"(names not available: the symbol state is busy):\n#0 0x", "child exit 7\n"}},
    };
    for (hang_case const& c : cases) {
        child_outcome const outcome = run_in_child(c.body, 30);
        ASSERT_TRUE(outcome.finished) << c.label << ": hung\n" << outcome.errors;
        for (char const* part : c.expected)
            EXPECT_NE(outcome.errors.find(part), std::string::npos) << c.label << "\n" << outcome.errors;
        // Raw lines name the module and its build-id.
        EXPECT_TRUE(testing::internal::RE::PartialMatch(
            outcome.errors, testing::internal::RE("\n#[0-9]+ 0x[0-9a-f]+ /[^\n]*\\+0x[0-9a-f]+ build-id [0-9a-f]+\n")))
            << c.label << "\n" << outcome.errors;
    }
}

TEST(UncaughtReport, ForkedChildrenNameTheirFramesWhileAThreadSymbolises)
{
#if defined(CALLSNAP_TEST_SANITIZER)
    GTEST_SKIP() << "the sanitizer's allocator keeps locks other threads held at a fork";
#endif
    child_outcome const outcome = run_in_child(fork_while_another_thread_symbolises, 60);
    ASSERT_TRUE(outcome.finished) << outcome.errors;
    EXPECT_EQ(count_of(outcome.errors, "child signal 6\n"), 6u) << outcome.errors;
    EXPECT_EQ(count_of(outcome.errors, "uncaught_throw_on_thread() at "), 6u) << outcome.errors;
}

// The decoding operations in a signal handler that interrupted this
// thread's own decoding answer empty instead of waiting for themselves.
TEST(UncaughtReport, DecodingInAHandlerThatInterruptedDecodingAnswersEmpty)
{
    child_outcome const outcome = run_in_child(
        [] {
            signal(SIGUSR1, on_signal_name);
            name_in_probe_with([] { raise(SIGUSR1); });
            fprintf(stderr, "name in handler: %d chars\n", name_in_handler.load());
            fprintf(stderr, "name after: %s\n", cs::frame(reinterpret_cast<void const*>(&on_signal_name)).name().c_str());
        },
        30);
    ASSERT_TRUE(outcome.finished) << outcome.errors;
    EXPECT_NE(outcome.errors.find("name in handler: 0 chars\n"), std::string::npos) << outcome.errors;
    EXPECT_NE(outcome.errors.find("name after: "), std::string::npos) << outcome.errors;
}

} // namespace
