// The resolver on debug information in the forms users ship: each compiler
// and optimisation, DWARF 4 and 5, separate debug files, compressed
// sections, split DWARF. Each case loads its library, captures inside it,
// and expects the named function's file and exact line, the inlined
// call's, and a function's cold part named as the function. Forms this libdw cannot read are skipped, with the reason.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <elfutils/libdwfl.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "symbols/resolver.h"
#include "zelnor/callsnap/frames.h"

namespace cs = zelnor::callsnap;

namespace {

using collect_fn = size_t (*)(void const**, size_t, size_t);
using capture_fn = size_t (*)(collect_fn, void const**, size_t, size_t*);
using cold_capture_fn = size_t (*)(collect_fn, void const**, size_t, size_t*, int);

struct debug_form {
    char const* name;   // the directory and library name under MATRIX_DIR
    int needs_libdw;    // the libdw version (major * 1000 + minor) that reads the form, or 0
    char const* reason; // why an older libdw cannot
};

int libdw_version()
{
    unsigned major = 0, minor = 0;
    return sscanf(dwfl_version(nullptr), "%u.%u", &major, &minor) == 2 ? static_cast<int>(major * 1000 + minor) : 0;
}

bool ends_with(std::string const& text, std::string const& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

class DebugForms : public testing::TestWithParam<debug_form> {};

// The form's library, or why it cannot be read here (a skip).
std::string form_library(debug_form const& form, std::string& skip)
{
    std::string const path = std::string(MATRIX_DIR) + "/" + form.name + "/libmatrix_" + form.name + ".so";
    if (access(path.c_str(), R_OK) != 0)
        skip = path + " was not built: its compiler or tool (clang++, llvm-dwp) is missing";
    else if (form.needs_libdw > libdw_version())
        skip = std::string("libdw ") + dwfl_version(nullptr) + ": " + form.reason;
    return path;
}

TEST_P(DebugForms, NamedFunctionAndInlinedCallAtTheirLines)
{
    debug_form const form = GetParam();
    std::string skip;
    std::string const path = form_library(form, skip);
    if (!skip.empty())
        GTEST_SKIP() << skip;

    void* const handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    auto const capture = reinterpret_cast<capture_fn>(dlsym(handle, "matrix_probe_capture"));
    ASSERT_NE(capture, nullptr);
    void const* out[8];
    size_t lines[2] = {0, 0};
    size_t const n = capture(cs::detail::this_thread_frames::collect, out, 8, lines);
    ASSERT_GE(n, 2u);
    std::vector<cs::frame> const frames = {cs::frame(out[0]), cs::frame(out[1])};
    auto const known = cs::symbols::symbolise(frames.data(), frames.size());

    // Frame 0: the capture, inlined into the named function.
    auto const& places = known[0]->places;
    ASSERT_EQ(places.size(), 2u) << form.name;
    std::string const file = "tests/symbols/matrix_probe.cpp";
    EXPECT_EQ(places[0].function, "(anonymous namespace)::capture_inlined((anonymous namespace)::request&, int)");
    EXPECT_TRUE(ends_with(places[0].file, file)) << places[0].file;
    EXPECT_EQ(places[0].line, lines[0]);
    EXPECT_EQ(places[1].function, "matrix::capture_named((anonymous namespace)::request&)");
    EXPECT_TRUE(ends_with(places[1].file, file)) << places[1].file;
    EXPECT_EQ(places[1].line, lines[1]);
    EXPECT_TRUE(ends_with(known[0]->module, "/libmatrix_" + std::string(form.name) + ".so")) << known[0]->module;
    // Frame 1: its caller, by its exported name.
    ASSERT_FALSE(known[1]->places.empty());
    EXPECT_EQ(known[1]->places.back().function, "matrix_probe_capture");

    // A capture in a function's cold part is named as the function.
    auto const capture_cold = reinterpret_cast<cold_capture_fn>(dlsym(handle, "matrix_probe_cold"));
    ASSERT_NE(capture_cold, nullptr);
    size_t cold_line = 0;
    ASSERT_GE(capture_cold(cs::detail::this_thread_frames::collect, out, 8, &cold_line, 1), 1u);
    cs::frame const cold(out[0]);
    auto const cold_known = cs::symbols::symbolise(&cold, 1);
    ASSERT_EQ(cold_known[0]->places.size(), 1u);
    EXPECT_EQ(cold_known[0]->places[0].function, "matrix_probe_cold");
    EXPECT_EQ(cold_known[0]->places[0].line, cold_line);
    dlclose(handle);
}

// The same lambda inlined and out of line has one name: the demangler's for
// its symbol, which the inlined one, from DWARF alone, must match (gcc
// writes no linkage name for it).
TEST_P(DebugForms, LambdaNamedAlikeInlinedAndOutOfLine)
{
    debug_form const form = GetParam();
    std::string skip;
    std::string const path = form_library(form, skip);
    if (!skip.empty())
        GTEST_SKIP() << skip;

    void* const handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    using lambda_capture_fn = void (*)(collect_fn, void const**, void const**, size_t*);
    auto const capture = reinterpret_cast<lambda_capture_fn>(dlsym(handle, "matrix_probe_lambda"));
    ASSERT_NE(capture, nullptr);
    void const* inlined = nullptr;
    void const* called = nullptr;
    size_t line = 0;
    capture(cs::detail::this_thread_frames::collect, &inlined, &called, &line);
    std::vector<cs::frame> const frames = {cs::frame(inlined), cs::frame(called)};
    auto const known = cs::symbols::symbolise(frames.data(), frames.size());

    // Inlined: the lambda, then the function it was inlined into.
    auto const& in = known[0]->places;
    ASSERT_EQ(in.size(), 2u) << form.name;
    std::string const function = "matrix::capture_lambda((anonymous namespace)::request&, void const**, void const**)";
    EXPECT_EQ(in[1].function, function);
    // Out of line: the lambda alone, by its symbol.
    auto const& out = known[1]->places;
    ASSERT_EQ(out.size(), 1u) << form.name;
    std::string const name = out[0].function;
    EXPECT_EQ(name.rfind(function + "::", 0), 0u) << name;
    EXPECT_TRUE(ends_with(name, "::operator()((anonymous namespace)::request&, void const**) const")) << name;
    EXPECT_EQ(in[0].function, name);
    EXPECT_EQ(in[0].line, line);
    EXPECT_EQ(out[0].line, line);
    dlclose(handle);
}

debug_form const forms[] = {
    {"gcc_O0", 0, nullptr},
    {"gcc_O2", 0, nullptr},
    // clang writes no .debug_aranges.
    {"clang_O0", 0, nullptr},
    {"clang_O2", 0, nullptr},
    {"gcc_dwarf4", 0, nullptr},
    {"clang_dwarf4", 0, nullptr},
    {"gcc_build_id", 0, nullptr},
    {"clang_debuglink", 0, nullptr},
    {"gcc_zlib", 0, nullptr},
    {"clang_zlib", 0, nullptr},
    {"gcc_zstd", 189, "zstd-compressed sections are read from elfutils 0.189 on; "
                      "before, names come from the symbol table and there is no file or line"},
    {"gcc_split", 0, nullptr},
    {"gcc_split_dwarf4", 0, nullptr},
    {"clang_split", 0, nullptr},
    {"gcc_dwp", 191, "DWARF packages (.dwp) are read from elfutils 0.191 on; before, the file and line "
                     "come from the skeleton's line table but no inlined call does"},
};

INSTANTIATE_TEST_SUITE_P(Matrix, DebugForms, testing::ValuesIn(forms),
                         [](testing::TestParamInfo<debug_form> const& info) { return std::string(info.param.name); });

} // namespace
