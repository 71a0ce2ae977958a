// A real trace in the default format: an exception from std::stoi inside a
// std::packaged_task, its origin named with the library's frames folded,
// the same in both configurations.
#include <gtest/gtest.h>

#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"
#include "zelnor/callsnap.h"

namespace cs = zelnor::callsnap;

TEST_NOINLINE int parse_job(std::string const& text)
{
    int const value = std::stoi(text);
    TEST_NO_TAIL_CALL();
    return value;
}

namespace {

// The lines of `text` up to the first that holds `last`.
std::vector<std::string> lines_up_to(std::string const& text, char const* last)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
        if (line.find(last) != std::string::npos)
            break;
    }
    return lines;
}

bool folded(std::string const& line)
{
    return line.rfind("   ... ", 0) == 0 && line.find(" in the C++ standard library (#") != std::string::npos;
}

bool frame_of(std::string const& line, char const* function)
{
    return line.rfind("#", 0) == 0 && line.find(function) != std::string::npos
        && line.find("readable_trace_tests.cpp:") != std::string::npos;
}

TEST(ReadableTrace, APackagedTaskShowsTheProgramsFramesAndTwoFoldedLines)
{
    std::packaged_task<int()> task([] { return parse_job("not a number"); });
    std::future<int> result = task.get_future();
    task();
    std::string text;
    try {
        result.get();
    } catch (std::invalid_argument const&) {
        text = cs::to_string(cs::origin_of_current_exception());
    }
    std::vector<std::string> const lines = lines_up_to(text, "_Test::TestBody() at ");
    ASSERT_EQ(lines.size(), 5u) << text;
    EXPECT_TRUE(folded(lines[0])) << text;
    EXPECT_TRUE(frame_of(lines[1], "parse_job(")) << text;
    // GCC's demangled name says {lambda()#1}, clang's $_0 for a lambda of
    // internal linkage.
    EXPECT_TRUE(frame_of(lines[2], "::operator()() const at ")) << text;
    EXPECT_TRUE(folded(lines[3])) << text;
    EXPECT_TRUE(frame_of(lines[4], "_Test::TestBody() at ")) << text;
}

} // namespace
