// The C++ front end (stacktrace.h) over each set of libraries a program may
// link: the walking backend with the throw capture and the symbolising
// library (FRONTEND_ONTHROW=1), the same without the throw capture, and the
// null backend alone (FRONTEND_NULL=1).
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "zelnor/callsnap.h"

namespace cs = zelnor::callsnap;

// Outside any unnamed namespace: the checks name them through dladdr.
struct skip_samples {
    cs::stacktrace from_innermost[3]; // current(skip) for skip 0, 1, 2, all made in frontend_innermost
    cs::stacktrace in_middle;         // current() in frontend_middle
};

TEST_NOINLINE void frontend_innermost(skip_samples& s)
{
    for (size_t skip = 0; skip < 3; ++skip)
        s.from_innermost[skip] = cs::stacktrace::current(skip);
    TEST_NO_TAIL_CALL();
}

TEST_NOINLINE void frontend_middle(skip_samples& s)
{
    frontend_innermost(s);
    s.in_middle = cs::stacktrace::current();
    TEST_NO_TAIL_CALL();
}

TEST_NOINLINE void frontend_outer(skip_samples& s)
{
    frontend_middle(s);
    TEST_NO_TAIL_CALL();
}

[[noreturn]] TEST_NOINLINE void frontend_throw()
{
    throw std::runtime_error("front end");
}

namespace {

#if FRONTEND_NULL

// The null backend captures nothing and decodes nothing: the front end still
// answers, and prints bare addresses.
TEST(FrontEnd, NullBackendCapturesNothingAndPrintsAddresses)
{
    cs::stacktrace const none = cs::stacktrace::current();
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(cs::to_string(none), "empty stack trace: the null backend captures nothing\n");
    try {
        frontend_throw();
    } catch (std::exception const&) {
        EXPECT_TRUE(cs::stacktrace::from_current_exception().empty());
    }
    { cs::capture_paused const pause; } // no throw capture: nothing to switch

    int a = 0, b = 0;
    cs::stacktrace const t({cs::frame(&a), cs::frame(&b)});
    std::string const expected = "#0 " + cs::detail::address_text(t[0]) + "\n#1 " + cs::detail::address_text(t[1]) + "\n";
    EXPECT_EQ(cs::to_string(t), expected);
    std::ostringstream printed;
    printed << t << '|' << t[1];
    EXPECT_EQ(printed.str(), expected + "|" + cs::detail::address_text(t[1]));
    char text[32];
    snprintf(text, sizeof text, "0x%0*jx", static_cast<int>(2 * sizeof(void*)),
             static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(&b)));
    EXPECT_EQ(cs::detail::address_text(t[1]), text);
}

#else

TEST(FrontEnd, CurrentStartsSkipFramesOutFromItsCaller)
{
    skip_samples s;
    frontend_outer(s);
    void const* const expected[] = {address_of(&frontend_innermost), address_of(&frontend_middle),
                                    address_of(&frontend_outer)};
    for (size_t skip = 0; skip < 3; ++skip) {
        cs::stacktrace const& t = s.from_innermost[skip];
        ASSERT_GE(t.size(), 3 - skip) << "skip " << skip;
        EXPECT_EQ(function_of(t[0].address), expected[skip]) << "skip " << skip << ": " << symbol_of(t[0].address);
    }
    // Past the caller's own frame, the same frames: one call of
    // frontend_middle, seen from inside the call and after it.
    for (size_t skip = 1; skip < 3; ++skip) {
        cs::stacktrace const& t = s.from_innermost[skip];
        std::vector<cs::frame> const& whole = s.from_innermost[0].frames();
        EXPECT_EQ(t.frames(), std::vector<cs::frame>(whole.begin() + static_cast<long>(skip), whole.end()));
    }
    // Made in frontend_middle after the call: the outer frames agree, the
    // innermost (another call site in frontend_middle) does not.
    EXPECT_EQ(function_of(s.in_middle[0].address), address_of(&frontend_middle));
    EXPECT_NE(s.in_middle[0], s.from_innermost[1][0]);
    EXPECT_EQ(s.in_middle[1], s.from_innermost[1][1]);

    EXPECT_EQ(cs::stacktrace::current(0, 2).size(), 2u);
    EXPECT_TRUE(cs::stacktrace::current(0, 0).empty());
    EXPECT_TRUE(cs::stacktrace::current(100000).empty());
    EXPECT_TRUE(cs::stacktrace::current(SIZE_MAX).empty());
    // trace.h's this_thread_trace is the same capture.
    EXPECT_EQ(function_of(cs::this_thread_trace()[0].address),
              function_of(cs::stacktrace::current()[0].address));
}

TEST(FrontEnd, ValueSemanticsAndEquality)
{
    cs::stacktrace const t = cs::stacktrace::current();
    ASSERT_GE(t.size(), 2u);
    cs::stacktrace const copy = t;
    EXPECT_TRUE(copy == t);
    EXPECT_FALSE(copy != t);
    EXPECT_FALSE(t.empty());
    size_t i = 0;
    for (cs::frame const& f : t)
        EXPECT_EQ(f, t[i++]);
    EXPECT_EQ(i, t.size());

    EXPECT_NE(t[0], t[1]);
    EXPECT_EQ(cs::frame(t[0].address), t[0]);
    EXPECT_EQ(cs::frame(), cs::frame(nullptr));
    // A frame less, or one frame different, is another trace.
    EXPECT_NE(cs::stacktrace(std::vector<cs::frame>(t.begin() + 1, t.end())), t);
    std::vector<cs::frame> changed = t.frames();
    changed.back() = cs::frame();
    EXPECT_NE(cs::stacktrace(changed), t);
    EXPECT_EQ(cs::stacktrace(), cs::stacktrace(std::vector<cs::frame>()));
    EXPECT_TRUE(cs::stacktrace().empty());
}

// With the symbolising library: the front end prints what the decoding
// operations give, and a frame on its own as to_string does.
TEST(FrontEnd, PrintsThroughTheDecodingOperations)
{
    cs::stacktrace const t = cs::stacktrace::current();
    ASSERT_FALSE(t.empty());
    std::string const text = cs::to_string(t);
    // The whole format is the decoding operations' own text.
    EXPECT_EQ(cs::to_string(t, cs::trace_format::full()), cs::detail::to_string(t.frames().data(), t.size()));
    EXPECT_EQ(text.rfind("#0 ", 0), 0u) << text;
    EXPECT_NE(text.find("FrontEnd_PrintsThroughTheDecodingOperations_Test::TestBody()"), std::string::npos) << text;

    std::ostringstream printed;
    printed << t << t[0];
    EXPECT_EQ(printed.str(), text + cs::to_string(t[0]));
    // An empty trace says so, and why when that is known.
    EXPECT_EQ(cs::to_string(cs::stacktrace()), "empty stack trace\n");
    std::ostringstream empty;
    empty << cs::stacktrace();
    EXPECT_EQ(empty.str(), "empty stack trace\n");
}

// A trace cut at its maximum counts what it left out; each frame knows its
// kind; the standard streams get colour on a terminal or when forced.
TEST(FrontEnd, CutTracesKindsAndColour)
{
    cs::stacktrace const whole = cs::stacktrace::current();
    cs::stacktrace const cut = cs::stacktrace::current(0, 2);
    ASSERT_EQ(cut.size(), 2u);
    ASSERT_GT(whole.size(), 2u);
    EXPECT_EQ(whole.not_recorded(), 0u);
    EXPECT_EQ(cut.not_recorded(), whole.size() - 2);
    EXPECT_NE(cs::to_string(cut).find("\n   ... " + std::to_string(whole.size() - 2) + " more frames not recorded\n"),
              std::string::npos)
        << cs::to_string(cut);
    EXPECT_EQ(cs::kind_of(whole[0]), cs::frame_kind::program);
    EXPECT_EQ(cs::kind_of(cs::frame()), cs::frame_kind::unknown);

    std::ostringstream plain;
    plain << whole;
    EXPECT_EQ(plain.str().find('\x1b'), std::string::npos);
    cs::trace_format always;
    always.colour = cs::colour_choice::always;
    EXPECT_NE(cs::to_string(whole, always).find("\x1b["), std::string::npos);
    setenv("CLICOLOR_FORCE", "1", 1);
    std::ostringstream caught;
    std::streambuf* const was = std::cerr.rdbuf(caught.rdbuf());
    std::cerr << whole;
    std::cerr.rdbuf(was);
    unsetenv("CLICOLOR_FORCE");
    EXPECT_EQ(caught.str(), cs::to_string(whole, always));
}

#endif

#if FRONTEND_ONTHROW

TEST(FrontEnd, FromCurrentExceptionIsTheThrowCapturesTrace)
{
    cs::stacktrace const outside = cs::stacktrace::from_current_exception();
    EXPECT_TRUE(outside.empty()) << "outside a catch clause";
    EXPECT_EQ(cs::to_string(outside), "empty stack trace: nothing was recorded\n");
    try {
        frontend_throw();
    } catch (std::exception const&) {
        cs::stacktrace const t = cs::stacktrace::from_current_exception();
        ASSERT_FALSE(t.empty());
        EXPECT_EQ(function_of(t[0].address), address_of(&frontend_throw)) << symbol_of(t[0].address);
        EXPECT_EQ(t.frames(), cs::trace_of(zelnor_callsnap_impl_current_exception_callsnap()));
        // A nested exception answers for itself, and the outer one again after.
        try {
            throw 1;
        } catch (int) {
            cs::stacktrace const inner = cs::stacktrace::from_current_exception();
            ASSERT_FALSE(inner.empty());
            EXPECT_EQ(function_of(inner[0].address), function_of(cs::stacktrace::current()[0].address));
        }
        EXPECT_EQ(cs::stacktrace::from_current_exception(), t);
    }
}

// The guard switches recording off and puts back exactly what was there.
TEST(FrontEnd, CapturePausedNestsAndRestores)
{
    unsigned char& capture = *zelnor_callsnap_impl_ref_capture_callsnaps_at_throw();
    ASSERT_EQ(capture, 1);
    auto recorded = [] {
        try {
            frontend_throw();
        } catch (std::exception const&) {
            return !cs::stacktrace::from_current_exception().empty();
        }
    };
    EXPECT_TRUE(recorded());
    {
        cs::capture_paused const outer;
        EXPECT_EQ(capture, 0);
        EXPECT_FALSE(recorded());
        try {
            frontend_throw();
        } catch (std::exception const&) {
            EXPECT_EQ(cs::to_string(cs::stacktrace::from_current_exception()),
                      "empty stack trace: recording is paused on this thread\n");
        }
        {
            cs::capture_paused const inner;
            EXPECT_EQ(capture, 0);
            EXPECT_FALSE(recorded());
        }
        EXPECT_EQ(capture, 0) << "the inner guard put back the outer's 0";
        EXPECT_FALSE(recorded());
    }
    EXPECT_EQ(capture, 1);
    EXPECT_TRUE(recorded());
    // Any value the thread had, not just 1.
    for (unsigned char const before : {0, 1, 7}) {
        capture = before;
        { cs::capture_paused const pause; EXPECT_EQ(capture, 0); }
        EXPECT_EQ(capture, before);
    }
    capture = 1;
    // Per thread: another thread's switch stays on.
    {
        cs::capture_paused const pause;
        bool other_recorded = false;
        std::thread([&] { other_recorded = recorded(); }).join();
        EXPECT_TRUE(other_recorded);
    }
}

#elif !FRONTEND_NULL

// Without the throw capture: no trace of an exception, said once on
// standard error and in the empty trace's text; the guard has nothing to
// switch, and the status check names the fix.
TEST(FrontEnd, WithoutTheThrowCapture)
{
    ASSERT_FALSE(cs::detail::throw_capture_linked()) << "the throw capture is linked";
    testing::internal::CaptureStderr();
    try {
        frontend_throw();
    } catch (std::exception const&) {
        cs::capture_paused const pause;
        cs::stacktrace const t = cs::stacktrace::from_current_exception();
        EXPECT_TRUE(t.empty());
        EXPECT_EQ(cs::to_string(t), "empty stack trace: the throw capture is not linked\n");
        EXPECT_TRUE(cs::current_exception_trace().empty());
    }
    std::string const told = testing::internal::GetCapturedStderr();
    EXPECT_EQ(told.rfind("callsnap: stacktrace::from_current_exception() is always empty: the throw capture is "
                         "not linked (link zelnor_callsnap_onthrow",
                         0),
              0u)
        << told;
    EXPECT_EQ(told.find('\n'), told.size() - 1) << "one line, once: " << told;
    cs::throw_capture_check const check = cs::check_throw_capture();
    EXPECT_EQ(check.status, cs::throw_capture_status::not_linked);
    EXPECT_NE(std::string(check.reason).find("link zelnor_callsnap_onthrow"), std::string::npos) << check.reason;
}

#endif

} // namespace
