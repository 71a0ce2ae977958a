// GoogleTest: the stack where an exception that escaped a test was thrown,
// printed under GoogleTest's own "C++ exception with description ... thrown
// in the test body." One line in main, after testing::InitGoogleTest:
//
//   zelnor::callsnap::gtest::print_exception_traces();
//
// Link the throw capture and the symbolising library; with the origin
// library too, an exception from another thread (std::async, a
// std::future) also prints where it was first thrown there.
#ifndef ZELNOR_CALLSNAP_GTEST_H
#define ZELNOR_CALLSNAP_GTEST_H

#include <stdio.h>
#include <strings.h>

#include <atomic>
#include <exception>
#include <iostream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "zelnor/callsnap/exception_stacks.h"
#include "zelnor/callsnap/format.h"
#include "zelnor/callsnap/stacktrace.h"

namespace zelnor {
namespace callsnap {
namespace gtest {

// Whether GoogleTest colours its own output (--gtest_color), which the
// stacks follow.
inline bool gtest_uses_colour()
{
#if defined(GTEST_FLAG_GET)
    std::string const flag = GTEST_FLAG_GET(color);
#else
    std::string const flag = ::testing::GTEST_FLAG(color);
#endif
    char const* const c = flag.c_str();
    if (strcasecmp(c, "auto") == 0)
        return detail::colour_on(std::cout, colour_choice::automatic);
    return strcasecmp(c, "yes") == 0 || strcasecmp(c, "true") == 0 || strcasecmp(c, "t") == 0 ||
           strcmp(c, "1") == 0;
}

// GoogleTest reports an exception that escaped a test (or SetUp, TearDown, a
// fixture's constructor) from inside its catch clause, as a failure with no
// file: in OnTestPartResult it is still the exception being handled. The
// default printer, ahead of this listener, has written the failure by then.
class exception_trace_printer : public ::testing::EmptyTestEventListener {
public:
    explicit exception_trace_printer(trace_format format) : format_(std::move(format)) {}

    void OnTestPartResult(::testing::TestPartResult const& result) override
    {
        // Not a failure added inside a catch clause of the test itself: those
        // have a file.
        if (!result.failed() || result.file_name() != nullptr || !std::current_exception())
            return;
        // No UnitTest call here: GoogleTest holds its lock around this event.
        try {
            trace_format format = format_;
            if (format.colour == colour_choice::automatic)
                format.colour = gtest_uses_colour() ? colour_choice::always : colour_choice::never;
            std::string const text = detail::stacks_of_current_exception(format);
            fflush(stdout);
            fputs(text.c_str(), stdout);
            fflush(stdout);
        } catch (...) {
        }
    }

private:
    trace_format format_;
};

// Adds the printer to GoogleTest's listeners, once however often it is
// called; `format` chooses how the traces are written (colour as GoogleTest's
// own by default).
inline void print_exception_traces(trace_format const& format = trace_format()) noexcept
{
    static std::atomic<bool> added{false};
    if (added.exchange(true))
        return;
    try {
        ::testing::UnitTest::GetInstance()->listeners().Append(new exception_trace_printer(format));
    } catch (...) {
    }
}

} // namespace gtest
} // namespace callsnap
} // namespace zelnor

#endif
