// Catch2 test cases that let exceptions escape, run one at a time, with what
// the program prints checked by check_report.cmake. Built with the origin
// library and without.
// Before catch.hpp: it brings Catch2's listener interfaces.
#include "zelnor/callsnap/catch2.h"

#include <catch2/catch.hpp>

#include <future>
#include <stdexcept>

ZELNOR_CALLSNAP_CATCH2_PRINT_EXCEPTION_TRACES()

#define THROWER_NOINLINE __attribute__((noinline))
// Keeps the caller's frame: no tail call.
#define THROWER_NO_TAIL_CALL() __asm__ __volatile__("" ::: "memory")

[[noreturn]] THROWER_NOINLINE void throw_from_catch2_helper()
{
    throw std::runtime_error("thrown by the helper");
}

THROWER_NOINLINE void call_the_catch2_helper()
{
    throw_from_catch2_helper();
}

THROWER_NOINLINE int catch2_async_task()
{
    throw std::logic_error("thrown by the task");
}

// Where std::future::get raises the task's exception again. Out of line, so
// that the test's own frame stands apart from the standard library's code
// inlined here.
THROWER_NOINLINE int wait_for_catch2_task()
{
    return std::async(std::launch::async, catch2_async_task).get();
}

TEST_CASE("escapes from a helper")
{
    call_the_catch2_helper();
    THROWER_NO_TAIL_CALL();
}

TEST_CASE("escapes from an async task")
{
    wait_for_catch2_task();
    THROWER_NO_TAIL_CALL();
}

TEST_CASE("escapes from a section")
{
    SECTION("inner section")
    {
        call_the_catch2_helper();
        THROWER_NO_TAIL_CALL();
    }
}

// The test goes on after CHECK_NOTHROW: the stack comes before the next
// failure.
TEST_CASE("escapes from CHECK_NOTHROW")
{
    CHECK_NOTHROW(call_the_catch2_helper());
    CHECK_FALSE("checked after the exception");
}

TEST_CASE("a failure inside a catch clause")
{
    try {
        call_the_catch2_helper();
    } catch (std::exception const&) {
        FAIL_CHECK("reported inside a catch clause");
    }
}
