// A whole module indexed, then named with and without the index: at every
// interval start (sampled in the big modules), the byte before it, and the
// start, middle and last byte of functions, the answers are the same, and
// with the index all of them come from it. Modules: this program (built
// with -g), libc with its debug file (Debian's libc6-dbg) and the debug
// build of libstdc++ (libstdc++6-12-dbg).
#include <gtest/gtest.h>

#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "index/index_files.h"
#include "index/index_format.h"
#include "index/module_index.h"
#include "index_support.h"

namespace ix = zelnor::callsnap::index;
using namespace index_support;

namespace {

struct module_case {
    char const* name;
    std::string path;
    char const* missing; // what to install when it is absent
    size_t stride;       // every how many interval starts and functions are asked
};

double now_ms()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// Every stride-th element, starting at the first.
std::vector<uint64_t> every(std::vector<uint64_t> const& all, size_t stride)
{
    std::vector<uint64_t> out;
    for (size_t i = 0; i < all.size(); i += stride)
        out.push_back(all[i]);
    return out;
}

void PrintTo(module_case const& c, std::ostream* out)
{
    *out << c.name;
}

class WholeModule : public testing::TestWithParam<module_case> {};

TEST_P(WholeModule, AnswersAsWithoutTheIndex)
{
    module_case const& c = GetParam();
    if (c.path.empty() || access(c.path.c_str(), R_OK) != 0)
        GTEST_SKIP() << c.name << " is not here: install " << c.missing;
    temporary_directory const directory;
    ASSERT_FALSE(directory.path.empty());
    std::string name, build_id;
    {
        index_directory_scope const chosen(directory.path.c_str());
        module_session const session(c.path);
        ASSERT_NE(session.module, nullptr);
        Dwarf_Addr bias = 0;
        if (dwfl_module_getdwarf(session.module, &bias) == nullptr)
            GTEST_SKIP() << c.path << " has no debug information here: install " << c.missing;
        name = build_id_hex(session.module) + ".idx";
        build_id = build_id_bytes(session.module);
        ix::activity = ix::index_activity();
        double const start = now_ms();
        ASSERT_TRUE(ix::index_whole_module(session.module));
        printf("%s: %lu units indexed in %.0f ms\n", c.name, ix::activity.units_indexed, now_ms() - start);
    }
    ix::index_view view;
    view.bytes = read_file(directory.path + "/" + name);
    ASSERT_TRUE(ix::check_index(view, build_id)) << "the file written is whole";
    std::vector<uint64_t> const starts = ix::interval_starts(view);
    printf("%s: %zu intervals, %zu bytes\n", c.name, starts.size(), view.bytes.size());
    std::vector<uint64_t> addresses = every(starts, c.stride);
    for (uint64_t const start : every(starts, c.stride)) {
        if (start > 0)
            addresses.push_back(start - 1);
    }
    for (uint64_t const address : every(function_addresses(c.path), c.stride))
        addresses.push_back(address);

    // Every address the index keeps an answer for is answered from it: all
    // but those where only libdwfl's search of the whole symbol table can
    // tell (padding between functions, mostly), which are few.
    size_t kept = 0;
    for (uint64_t const address : addresses) {
        ix::answer found;
        kept += ix::lookup_index(view, address, found) != ix::index_lookup::unit_not_indexed;
    }
    EXPECT_GT(kept, addresses.size() * 3 / 4) << "of " << addresses.size();
    ix::activity = ix::index_activity();
    answers const with = describe_all(c.path, addresses, directory.path.c_str());
    EXPECT_EQ(ix::activity.answered, kept);
    answers const without = describe_all(c.path, addresses, "off");
    expect_same(without, with, addresses, c.name);
}

std::vector<module_case> module_cases()
{
    return {
        {"this_program", this_program(), "(none: it is the test)", 4},
        {"libc", loaded_object("libc.so.6"), "Debian's libc6-dbg", 5},
        {"libstdcxx_debug_build", "/usr/lib/" CALLSNAP_MULTIARCH "/debug/libstdc++.so.6.0.30",
         "Debian's libstdc++6-12-dbg", 2},
    };
}

INSTANTIATE_TEST_SUITE_P(Modules, WholeModule, testing::ValuesIn(module_cases()),
                         [](testing::TestParamInfo<module_case> const& info) { return std::string(info.param.name); });

} // namespace
