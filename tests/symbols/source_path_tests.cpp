// Source file names from line tables: joined to the compile directory when
// relative, and written one way.
#include <gtest/gtest.h>

#include "symbols/source_path.h"

namespace {

using zelnor::callsnap::symbols::source_path;

TEST(SourcePath, JoinedAndNormalised)
{
    struct {
        char const* file;
        char const* compile_dir; // null: none
        char const* expected;
    } const cases[] = {
        // Relative names are read from the compile directory, as addr2line does.
        {"../Parser/pegen.c", "/build/python/build-static", "/build/python/Parser/pegen.c"},
        {"src/x.cpp", "/home/me/project", "/home/me/project/src/x.cpp"},
        {"x.c", "/tmp/", "/tmp/x.c"},
        {"../../../../x.c", "/a/b", "/x.c"}, // above the root: the root
        // An absolute name stands, normalised.
        {"/usr/bin/../lib/gcc/x86_64-linux-gnu/12/../../../../include/c++/12/future", "/work",
         "/usr/include/c++/12/future"},
        {"/usr//include/./stdio.h", nullptr, "/usr/include/stdio.h"},
        {"/a/b/../../..", nullptr, "/"},
        {"/a/b/", nullptr, "/a/b"},
        {"//net/x.c", nullptr, "/net/x.c"},
        // A relative compile directory (a build with -ffile-prefix-map).
        {"../sysdeps/nptl/libc_start_call_main.h", "./csu", "sysdeps/nptl/libc_start_call_main.h"},
        {"msort.c", "./stdlib", "stdlib/msort.c"},
        {"src/symbols/decode.cpp", ".", "src/symbols/decode.cpp"},
        // libdw writes the names of the compile directory's own entry
        // (DWARF 5's directory 0) joined to it already: not joined again.
        {"./stdlib/msort.c", "./stdlib", "stdlib/msort.c"},
        {"build/x.c", "build", "build/x.c"},
        {"build2/x.c", "build", "build/build2/x.c"},
        // No compile directory: relative, normalised, its leading ".." kept.
        {"../Parser/pegen.c", nullptr, "../Parser/pegen.c"},
        {"./a/./b//c.c", nullptr, "a/b/c.c"},
        {"a/../../b.c", "", "../b.c"},
        {"a/..", nullptr, "."},
        // Nothing to name.
        {"", "/work", ""},
        {nullptr, "/work", ""},
    };
    for (auto const& c : cases) {
        char const* const file = c.file != nullptr ? c.file : "(null)";
        char const* const dir = c.compile_dir != nullptr ? c.compile_dir : "(null)";
        EXPECT_EQ(source_path(c.file, c.compile_dir), c.expected) << file << " in " << dir;
    }
}

} // namespace
