// A GoogleTest program whose tests let exceptions escape, one at a time,
// with what it prints checked by check_report.cmake. Built with the origin
// library and without.
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "zelnor/callsnap/gtest.h"

#define THROWER_NOINLINE __attribute__((noinline))
// Keeps the caller's frame: no tail call.
#define THROWER_NO_TAIL_CALL() __asm__ __volatile__("" ::: "memory")

[[noreturn]] THROWER_NOINLINE void throw_from_gtest_helper()
{
    throw std::runtime_error("thrown by the helper");
}

THROWER_NOINLINE void call_the_gtest_helper()
{
    throw_from_gtest_helper();
}

[[noreturn]] THROWER_NOINLINE void throw_an_int_from_gtest()
{
    throw 42;
}

THROWER_NOINLINE int gtest_async_task()
{
    throw std::logic_error("thrown by the task");
}

// Where std::future::get raises the task's exception again. Out of line, so
// that the test's own frame stands apart from the standard library's code
// inlined here.
THROWER_NOINLINE int wait_for_gtest_task()
{
    return std::async(std::launch::async, gtest_async_task).get();
}

TEST(Escapes, FromAHelper)
{
    call_the_gtest_helper();
    THROWER_NO_TAIL_CALL();
}

TEST(Escapes, NotAStdException)
{
    throw_an_int_from_gtest();
}

TEST(Escapes, FromAnAsyncTask)
{
    wait_for_gtest_task();
    THROWER_NO_TAIL_CALL();
}

struct ThrowingSetUp : testing::Test {
    void SetUp() override { call_the_gtest_helper(); }
};

TEST_F(ThrowingSetUp, Escapes)
{
}

// Failures reported by the test itself, one from inside a catch clause:
// no exception escaped, so no stack is printed.
TEST(Reported, InsideACatchClause)
{
    try {
        call_the_gtest_helper();
    } catch (std::exception const&) {
        ADD_FAILURE() << "reported inside a catch clause";
    }
}

TEST(Reported, ByAnExpectation)
{
    EXPECT_EQ(1, 2) << "an ordinary failure";
}

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    zelnor::callsnap::gtest::print_exception_traces();
    // Once is enough: a second call adds nothing.
    zelnor::callsnap::gtest::print_exception_traces();
    return RUN_ALL_TESTS();
}
