// The uncaught-exception report in a program that links the origin library:
// an exception thrown on one thread escapes from another, and the report
// shows where it was first thrown and where it was raised again.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "test_support.h"
#include "zelnor/callsnap/uncaught.h"

__attribute__((noinline)) void origin_report_thrower()
{
    throw std::runtime_error("lost on the way");
}

__attribute__((noinline)) void origin_report_rethrower(std::future<void>& f)
{
    f.get();
    __asm__ __volatile__("" ::: "memory");
}

__attribute__((noinline)) void origin_inner_thrower()
{
    throw std::logic_error("inner cause");
}

__attribute__((noinline)) void origin_outer_thrower()
{
    try {
        origin_inner_thrower();
    } catch (...) {
        std::throw_with_nested(std::runtime_error("outer"));
    }
}

namespace {

void die_after_crossing_threads()
{
    rlimit const no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    zelnor::callsnap::print_uncaught_exceptions();
    std::future<void> f = std::async(std::launch::async, origin_report_thrower);
    f.wait();
    // Nothing catches it on this thread.
    std::thread([&f] { origin_report_rethrower(f); }).join();
}

TEST(UncaughtExceptions, ReportShowsTheFirstThrowAndTheHops)
{
    std::string const frame = "#[0-9]+ ";
    EXPECT_EXIT(die_after_crossing_threads(), testing::KilledBySignal(SIGABRT),
                "uncaught exception of type std::runtime_error\n"
                "  what\\(\\): lost on the way\n"
                "  stack at the first throw:\n" + frame + "origin_report_thrower\\(\\)[^\n]*\n(.*\n)*"
                // The rethrower's frame, or a call inlined into it.
                "  rethrown on thread [0-9]+:\n(.*\n)*.* origin_report_rethrower\\(");
}

void die_with_nested() noexcept
{
    rlimit const no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    zelnor::callsnap::print_uncaught_exceptions();
    origin_outer_thrower();
}

// Each level with its own first throw, outermost first.
TEST(UncaughtExceptions, ReportShowsEachNestedLevelWithItsFirstThrow)
{
    std::string const frame = "#[0-9]+ ";
    EXPECT_EXIT(die_with_nested(), testing::KilledBySignal(SIGABRT),
                "uncaught exception of type " TEST_NESTED_TYPE("std::runtime_error") "\n"
                "  what\\(\\): outer\n"
                // The thrower's frame, or the call to throw_with_nested inlined into it.
                "  stack at the first throw:\n(.*\n)*.* origin_outer_thrower\\(\\)[^\n]*\n(.*\n)*"
                "  nested exception of type std::logic_error\n"
                "    what\\(\\): inner cause\n"
                "    stack at the first throw:\n" + frame + "origin_inner_thrower\\(\\)[^\n]*\n");
}

} // namespace
