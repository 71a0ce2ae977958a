// The indexed lookups against plain reference searches, over whole modules:
// at every function's start+1, middle and last byte, the scopes found
// through a unit's index are those a walk of every entry finds, and when
// the symbol search claims to hold libdwfl's answer, dwfl_module_addrinfo's
// name is among the names it gives. Modules: this program, the libraries of
// the debug forms (clang, split DWARF, packages), and libc and libstdc++
// (also Debian's debug build) when their debug information is installed.
// (A package of split units is left out: libdw 0.188 reads no scopes there.)
#include <gtest/gtest.h>

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <link.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "symbols/debug_files.h"
#include "symbols/units.h"

namespace sym = zelnor::callsnap::symbols;

namespace {

// The walk the index replaces: every child of the unit in order, into
// namespaces and classes, then into the first scope that holds the address.
bool walk_scopes(Dwarf_Die* parent, Dwarf_Addr address, std::vector<Dwarf_Die>& path, int depth)
{
    Dwarf_Die child;
    if (depth > 64 || dwarf_child(parent, &child) != 0)
        return false;
    do {
        switch (dwarf_tag(&child)) {
        case DW_TAG_subprogram:
        case DW_TAG_inlined_subroutine:
        case DW_TAG_lexical_block:
        case DW_TAG_try_block:
        case DW_TAG_catch_block:
            if (dwarf_haspc(&child, address) == 1) {
                path.push_back(child);
                walk_scopes(&child, address, path, depth + 1);
                return true;
            }
            break;
        case DW_TAG_namespace:
        case DW_TAG_class_type:
        case DW_TAG_structure_type:
        case DW_TAG_union_type:
            if (walk_scopes(&child, address, path, depth + 1))
                return true;
            break;
        default:
            break;
        }
    } while (dwarf_siblingof(&child, &child) == 0);
    return false;
}

int no_object_file(Dwfl_Module*, void**, char const*, Dwarf_Addr, char**, Elf**)
{
    return -1;
}

Dwfl_Callbacks const callbacks = {no_object_file, sym::find_debug_file, nullptr, nullptr};

struct session {
    Dwfl* dwfl = dwfl_begin(&callbacks);
    ~session()
    {
        sym::forget_all_units(dwfl);
        dwfl_end(dwfl);
    }
};

struct comparison {
    size_t addresses = 0;
    size_t with_scopes = 0;
    size_t symbols_decided = 0;
};

// Every address of interest in every sized function of the module.
std::vector<Dwarf_Addr> function_addresses(Dwfl_Module* module)
{
    std::vector<Dwarf_Addr> out;
    int const count = dwfl_module_getsymtab(module);
    for (int i = 1; i < count; ++i) {
        GElf_Sym symbol;
        GElf_Addr value = 0;
        char const* const name = dwfl_module_getsym_info(module, i, &symbol, &value, nullptr, nullptr, nullptr);
        if (name == nullptr || GELF_ST_TYPE(symbol.st_info) != STT_FUNC || symbol.st_size < 2)
            continue;
        out.push_back(value + 1);
        out.push_back(value + symbol.st_size / 2);
        out.push_back(value + symbol.st_size - 1);
    }
    return out;
}

std::string describe_die(Dwarf_Die* die)
{
    char const* const name = dwarf_diename(die);
    return std::to_string(dwarf_dieoffset(die)) + " " + (name != nullptr ? name : "(no name)");
}

// Compares both lookups over the module; the failures name the address.
void compare_module(char const* path, bool needs_dwarf, comparison& seen, std::string& skip)
{
    session s;
    ASSERT_NE(s.dwfl, nullptr);
    Dwfl_Module* const module = dwfl_report_elf(s.dwfl, path, path, -1, 0, false);
    ASSERT_NE(module, nullptr) << path << ": " << dwfl_errmsg(-1);
    dwfl_report_end(s.dwfl, nullptr, nullptr);
    Dwarf_Addr bias = 0;
    if (dwfl_module_getdwarf(module, &bias) == nullptr && needs_dwarf) {
        skip = std::string(path) + " has no debug information here";
        return;
    }
    size_t failures = 0;
    for (Dwarf_Addr const pc : function_addresses(module)) {
        ++seen.addresses;
        sym::unit_at unit{};
        if (sym::find_unit(module, pc, unit)) {
            std::vector<Dwarf_Die> indexed = sym::scopes_at(unit, pc - unit.bias);
            std::vector<Dwarf_Die> walked;
            walk_scopes(&unit.entries, pc - unit.bias, walked, 0);
            seen.with_scopes += !walked.empty();
            bool same = indexed.size() == walked.size();
            for (size_t i = 0; same && i < walked.size(); ++i)
                same = dwarf_dieoffset(&indexed[i]) == dwarf_dieoffset(&walked[i]);
            if (!same) {
                Dwarf_Die inner_indexed = indexed.empty() ? Dwarf_Die{} : indexed.back();
                Dwarf_Die inner_walked = walked.empty() ? Dwarf_Die{} : walked.back();
                ADD_FAILURE() << path << " at 0x" << std::hex << pc << ": " << std::dec << indexed.size()
                              << " scopes indexed (" << (indexed.empty() ? "-" : describe_die(&inner_indexed))
                              << "), " << walked.size() << " walked ("
                              << (walked.empty() ? "-" : describe_die(&inner_walked)) << ")";
                ++failures;
            }
        }
        std::vector<char const*> names;
        if (sym::sized_symbols_at(module, pc, names)) {
            ++seen.symbols_decided;
            GElf_Off offset = 0;
            GElf_Sym symbol;
            char const* const chosen = dwfl_module_addrinfo(module, pc, &offset, &symbol, nullptr, nullptr, nullptr);
            bool among = false;
            for (char const* name : names)
                among = among || (chosen != nullptr && strcmp(name, chosen) == 0);
            if (!among) {
                ADD_FAILURE() << path << " at 0x" << std::hex << pc << ": libdwfl names "
                              << (chosen != nullptr ? chosen : "nothing") << ", not one of the " << std::dec
                              << names.size() << " symbols found (first " << (names.empty() ? "-" : names[0]) << ")";
                ++failures;
            }
        }
        if (failures >= 10)
            return;
    }
}

} // namespace

TEST(IndexedLookups, MatchTheReferenceOverThisProgram)
{
    char program[4096];
    ssize_t const n = readlink("/proc/self/exe", program, sizeof program - 1);
    ASSERT_GT(n, 0);
    program[n] = '\0';
    comparison seen;
    std::string skip;
    compare_module(program, true, seen, skip);
    ASSERT_TRUE(skip.empty()) << skip;
    // Built with -g (GoogleTest's own functions are not): many addresses
    // have scopes, and most a symbol.
    EXPECT_GT(seen.with_scopes, 100u);
    EXPECT_GT(seen.symbols_decided, seen.addresses / 2);
}

struct module_case {
    char const* name;
    std::string path;
    char const* missing; // why it may be absent: what to install or build
};

class ModuleLookups : public testing::TestWithParam<module_case> {};

TEST_P(ModuleLookups, MatchTheReference)
{
    module_case const& c = GetParam();
    if (c.path.empty() || access(c.path.c_str(), R_OK) != 0)
        GTEST_SKIP() << c.name << " is not here: " << c.missing;
    comparison seen;
    std::string skip;
    compare_module(c.path.c_str(), true, seen, skip);
    if (!skip.empty())
        GTEST_SKIP() << skip << ": " << c.missing;
    EXPECT_GT(seen.addresses, 0u);
    EXPECT_GT(seen.with_scopes, 0u);
    EXPECT_GT(seen.symbols_decided, 0u);
}

namespace {

// The file a loaded object whose name ends in `base` was mapped from.
std::string loaded_object(char const* base)
{
    struct search {
        char const* base;
        std::string path;
    } found{base, std::string()};
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto& s = *static_cast<search*>(data);
            char const* const slash = info->dlpi_name != nullptr ? strrchr(info->dlpi_name, '/') : nullptr;
            if (slash != nullptr && strcmp(slash + 1, s.base) == 0)
                s.path = info->dlpi_name;
            return 0;
        },
        &found);
    return found.path;
}

std::vector<module_case> module_cases()
{
    std::vector<module_case> cases = {
        {"libc", loaded_object("libc.so.6"), "its debug information (Debian's libc6-dbg)"},
        {"libstdcxx", loaded_object("libstdc++.so.6"), "its debug information (Debian's libstdc++6-dbg)"},
        {"libstdcxx_debug_build", "/usr/lib/" CALLSNAP_MULTIARCH "/debug/libstdc++.so.6",
         "Debian's libstdc++6-12-dbg"},
    };
    for (char const* form : {"gcc_O2", "clang_O0", "clang_O2", "clang_dwarf4", "clang_debuglink",
                             "gcc_zlib", "gcc_split", "gcc_split_dwarf4", "clang_split"})
        cases.push_back({form, std::string(MATRIX_DIR) + "/" + form + "/libmatrix_" + form + ".so",
                         "its compiler or tool (clang++, llvm-dwp) is missing"});
    return cases;
}

} // namespace

INSTANTIATE_TEST_SUITE_P(Modules, ModuleLookups, testing::ValuesIn(module_cases()),
                         [](testing::TestParamInfo<module_case> const& info) { return std::string(info.param.name); });
