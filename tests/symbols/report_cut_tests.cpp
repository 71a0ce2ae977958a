// A report whose walk stopped at a frame without unwind data says so in a
// line of its own; a whole walk has no such line. Each case in a child.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <exception>
#include <string>

#include "child_run.h"
#include "test_support.h"
#include "zelnor/callsnap/uncaught.h"

extern "C" void call_without_unwind_data(void (*callback)());

namespace {

char const cut_line[] = "(the walk stopped at a frame without unwind data: the frames further out are missing)";

extern "C" TEST_NOINLINE void cut_crash()
{
    abort();
}

extern "C" TEST_NOINLINE void cut_terminate()
{
    std::terminate();
}

struct report_case {
    char const* label;
    void (*install)();
    void (*end)();
    int signal;
};

report_case const report_cases[] = {
    {"fatal signal", [] { zelnor::callsnap::print_crashes(); }, cut_crash, SIGABRT},
    {"terminate", [] { zelnor::callsnap::print_uncaught_exceptions(); }, cut_terminate, SIGABRT},
};

TEST(Report, SaysWhenTheWalkStoppedAtAFrameWithoutUnwindData)
{
#if defined(_LIBCPP_VERSION)
    // The walk there ends one frame earlier, at the last frame that has
    // unwind data, so nothing in the trace shows where it was cut.
    GTEST_SKIP() << "in a libc++ program the walk leaves out the frame without unwind data";
#endif
    for (report_case const& c : report_cases) {
        child_outcome const whole = run_in_child([&c] {
            c.install();
            c.end();
        });
        child_outcome const cut = run_in_child([&c] {
            c.install();
            call_without_unwind_data(c.end);
        });
        ASSERT_TRUE(whole.finished && cut.finished) << c.label;
        EXPECT_EQ(terminating_signal(cut), c.signal) << c.label << "\n" << cut.errors;
        EXPECT_EQ(count_of(whole.errors, cut_line), 0u) << c.label << "\n" << whole.errors;
        EXPECT_EQ(count_of(cut.errors, cut_line), 1u) << c.label << "\n" << cut.errors;
        // The line follows the last frame, the call in the function
        // without unwind data.
        size_t const line = cut.errors.find(cut_line);
        ASSERT_NE(line, std::string::npos) << c.label;
        size_t const frame_line = cut.errors.rfind('\n', line - 4) + 1;
        EXPECT_EQ(cut.errors.compare(line - 3, 3, "\n  "), 0) << c.label << "\n" << cut.errors;
        EXPECT_EQ(cut.errors[frame_line], '#') << c.label << "\n" << cut.errors;
    }
}

} // namespace
