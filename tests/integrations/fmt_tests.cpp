// {fmt}'s formatters for traces and frames (fmt.h): "{}" is to_string, each
// option of the format string picks its choice of trace_format, and options
// that are not one are fmt::format_error. Built as C++20, so the literal format strings
// here are also checked when compiled.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

// A trace is a range too: {fmt}'s range formatter must not compete.
#include <fmt/ranges.h>

#include "test_support.h"
#include "zelnor/callsnap/fmt.h"

namespace cs = zelnor::callsnap;

// Being kept out of line gives this function a frame of its own, so tests can look for its name in
// the formatted text.
TEST_NOINLINE cs::stacktrace fmt_test_trace()
{
    cs::stacktrace t = cs::stacktrace::current();
    TEST_NO_TAIL_CALL();
    return t;
}

namespace {

// Gives the text operator<< writes, the reference a formatted frame is compared with.
std::string streamed(cs::frame const& f)
{
    std::ostringstream out;
    out << f;
    return out.str();
}

TEST(FmtFormatter, DefaultIsToString)
{
    cs::stacktrace const t = fmt_test_trace();
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(fmt::format("{}", t), cs::to_string(t));
    EXPECT_NE(fmt::format("{}", t).find("fmt_test_trace"), std::string::npos);
    // An empty trace must match too, whatever text to_string gives for one.
    EXPECT_EQ(fmt::format("{}", cs::stacktrace()), cs::to_string(cs::stacktrace()));
    // As an argument among others, and through fmt::format_to.
    EXPECT_EQ(fmt::format("<{}>{}", 1, t), "<1>" + cs::to_string(t));
    std::string into;
    // The output iterator appends to `into`, which starts empty, so the whole string can be
    // compared with the text for all_frames alone.
    fmt::format_to(std::back_inserter(into), "{:u}", t);
    cs::trace_format all;
    all.all_frames = true;
    EXPECT_EQ(into, cs::to_string(t, all));
}

TEST(FmtFormatter, FrameIsAsStreamed)
{
    cs::stacktrace const t = fmt_test_trace();
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(fmt::format("{}", t[0]), streamed(t[0]));
    EXPECT_NE(fmt::format("{}", t[0]).find("fmt_test_trace"), std::string::npos);
    // A default-constructed frame belongs to no call, yet both ways of writing it must agree.
    EXPECT_EQ(fmt::format("{}", cs::frame()), streamed(cs::frame()));
}

// One row of the table: an option text and the trace_format values it must produce.
struct spec_case {
    char const* spec;
    bool all_frames;
    bool full_names;
    bool addresses;
    unsigned source_lines;
    unsigned name_width;
    bool colour;
};

// Builds the expected format from a row, while cs::detail::format_of builds the actual one from
// the parsed options. base_directory keeps its default, which the test expects to be empty.
cs::trace_format format_of(spec_case const& c)
{
    cs::trace_format f;
    f.all_frames = c.all_frames;
    f.full_names = c.full_names;
    f.addresses = c.addresses;
    f.source_lines = c.source_lines;
    f.name_width = c.name_width;
    // A row without colour expects `never`, so text formatted into a string carries no colour
    // unless the option `c` asks for it.
    f.colour = c.colour ? cs::colour_choice::always : cs::colour_choice::never;
    return f;
}

// spec, all frames, full names, addresses, source lines, name width, colour.
spec_case const spec_cases[] = {
    {"", false, false, false, 0, 0, false},
    {"full", true, true, true, 0, 0, false},
    {"u", true, false, false, 0, 0, false},
    {"n", false, true, false, 0, 0, false},
    {"a", false, false, true, 0, 0, false},
    {"c", false, false, false, 0, 0, true},
    {"s", false, false, false, 2, 0, false},
    {"s3", false, false, false, 3, 0, false},
    {"s0", false, false, false, 0, 0, false},
    {"s12", false, false, false, 12, 0, false},
    {"w60", false, false, false, 0, 60, false},
    {"w0", false, false, false, 0, 0, false},
    {"as", false, false, true, 2, 0, false},
    {"una", true, true, true, 0, 0, false},
    {"fulls3c", true, true, true, 3, 0, true},
    {"s1w40cu", true, false, false, 1, 40, true},
    {"s9999", false, false, false, 9999, 0, false},
};

TEST(FmtFormatter, EachOptionPicksItsChoice)
{
    cs::stacktrace const t = fmt_test_trace();
    for (spec_case const& c : spec_cases) {
        SCOPED_TRACE(std::string("spec \"") + c.spec + "\"");
        std::string const spec = c.spec;
        cs::detail::trace_spec parsed;
        auto it = spec.data();
        // A null result means the options were accepted. The parser moves `it` along, and the next
        // check requires it to stop at the very end. For example, "s1w40cu" must be read whole,
        // giving one source line, width 40, colour and all frames. A refused row ends the test, so
        // later rows are not tried.
        ASSERT_EQ(cs::detail::parse_trace_spec(it, spec.data() + spec.size(), parsed), nullptr);
        EXPECT_EQ(it, spec.data() + spec.size());
        cs::trace_format const got = cs::detail::format_of(parsed);
        cs::trace_format const want = format_of(c);
        EXPECT_EQ(got.all_frames, want.all_frames);
        EXPECT_EQ(got.full_names, want.full_names);
        EXPECT_EQ(got.addresses, want.addresses);
        EXPECT_EQ(got.source_lines, want.source_lines);
        EXPECT_EQ(got.name_width, want.name_width);
        EXPECT_EQ(got.colour, want.colour);
        EXPECT_TRUE(got.base_directory.empty());
        // The format string is put together at run time, so it needs fmt::runtime to pass the
        // compile-time check. The empty row becomes "{:}".
        EXPECT_EQ(fmt::format(fmt::runtime("{:" + spec + "}"), t), cs::to_string(t, want));
    }
}

TEST(FmtFormatter, LiteralSpecsAsAtRunTime)
{
    cs::stacktrace const t = fmt_test_trace();
    EXPECT_EQ(fmt::format("{:full}", t), cs::to_string(t, cs::trace_format::full()));
    // The same options must give the same text whether they are parsed at compile time or at run
    // time.
    EXPECT_EQ(fmt::format("{:s3c}", t), fmt::format(fmt::runtime("{:s3c}"), t));
}

TEST(FmtFormatter, BadSpecsAreFormatErrors)
{
    cs::stacktrace const t = fmt_test_trace();
    // Several entries sit just past an accepted one: "s9999" is valid but "s10000" is not, "s" may
    // omit its number but "w" may not, and "a" and "u" take no number at all. "fu" is an
    // unfinished "full", and ">40" shows that the usual alignment options are not taken.
    char const* const bad[] = {"x", "A", "f", "fu", "fullx", "w", "a1", "u0", "s10000", "w99999999999", "s-1",
                               "full full", ">40", ":s"};
    for (char const* spec : bad) {
        SCOPED_TRACE(std::string("spec \"") + spec + "\"");
        // fmt::runtime postpones the check, so the error arrives as an exception; as a literal,
        // the same string would not compile.
        EXPECT_THROW((void)fmt::format(fmt::runtime(std::string("{:") + spec + "}"), t), fmt::format_error);
    }
    // A frame takes no options, so even letters that are valid for a trace are refused.
    EXPECT_THROW((void)fmt::format(fmt::runtime("{:a}"), t[0]), fmt::format_error);
    EXPECT_THROW((void)fmt::format(fmt::runtime("{:s}"), cs::frame()), fmt::format_error);
}

} // namespace
