// The index file of this program: filled one unit at a time; refused when
// damaged, hostile, or where it cannot be trusted (and then rebuilt); two
// writers at once; the directory's bound; where the directory is. In every
// case the answers are those without the index.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "index/index_files.h"
#include "index/index_format.h"
#include "index/module_index.h"
#include "index_support.h"

namespace ix = zelnor::callsnap::index;
using namespace index_support;

namespace {

// Two functions of this unit and one of index_support.cpp's (another unit).
__attribute__((noinline)) int first_here(int x)
{
    return x * 3 + 1;
}

__attribute__((noinline)) int second_here(int x)
{
    return x * 5 + 2;
}

// Gives 0 when the loader knows no module for the address, which the filling test asserts against
// before it relies on the result.
uint64_t module_address(void const* code)
{
    // This program is reported at its linked addresses: less the load bias.
    Dl_info info;
    struct link_map* map = nullptr;
    if (dladdr1(code, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 || map == nullptr)
        return 0;
    // Code running at 0x555555555120 in a program loaded at 0x555555554000 becomes 0x1120, the
    // address its symbol table and DWARF use.
    return reinterpret_cast<uintptr_t>(code) - map->l_addr;
}

// The index of the whole probe library, the addresses to ask and their
// answers without the index: made once.
struct program_index {
    std::string path = PROBE;
    std::string name;     // of the index file
    std::string build_id; // raw
    // The undamaged file. The tests share it, so a case that alters bytes works on a copy.
    std::vector<unsigned char> bytes;
    std::vector<uint64_t> addresses;
    answers without;
};

program_index const& whole_program()
{
    // Built by the first test that asks and kept for the process, so the costly indexing of the
    // whole library happens once and the later tests only read the result.
    static program_index const made = [] {
        program_index p;
        temporary_directory const directory;
        {
            // This scope and the session end with the inner block, before the file is read back
            // and before describe_all is given a directory choice of its own.
            index_directory_scope const chosen(directory.path.c_str());
            module_session const session(p.path);
            // The file is named after the build id in hex, so another build of the same library
            // gets another file.
            p.name = build_id_hex(session.module) + ".idx";
            p.build_id = build_id_bytes(session.module);
            // Writes the units all at once, where describe_all adds a unit when an address in it
            // is first asked for.
            ix::index_whole_module(session.module);
        }
        p.bytes = read_file(directory.path + "/" + p.name);
        std::vector<uint64_t> const all = function_addresses(p.path);
        p.addresses = all;
        // With the index off the answers come from the library itself, and they are the reference
        // that the later comparisons use.
        p.without = describe_all(p.path, p.addresses, "off");
        return p;
    }();
    return made;
}

// Puts the bytes through the reader's own check against the raw build id, without touching a
// directory. It does not cover what is refused only at use, such as a changed DWARF file.
bool loads(std::vector<unsigned char> const& bytes, std::string const& build_id)
{
    ix::index_view view;
    view.bytes = bytes;
    return ix::check_index(view, build_id);
}

// --- Filled one unit at a time --------------------------------------------------

TEST(IndexFilling, EachUnitIsAddedWhenFirstRead)
{
    // Names this test program, where whole_program() names the probe library: the test needs
    // functions whose units it knows.
    struct {
        std::string path = this_program();
    } const p;
    temporary_directory const directory;
    std::vector<uint64_t> const unit_a = {module_address(reinterpret_cast<void const*>(&first_here))};
    // A different function in the same unit as first_here, so the index has to hold the whole unit
    // and not just the address asked before.
    std::vector<uint64_t> const unit_a_again = {module_address(reinterpret_cast<void const*>(&second_here))};
    std::vector<uint64_t> const unit_b = {module_address(reinterpret_cast<void const*>(&build_id_hex))};
    ASSERT_NE(unit_a[0], 0u);
    ASSERT_NE(unit_b[0], 0u);

    // The counters are global and add up over calls. They are set back before each phase so that
    // the exact numbers below belong to that phase alone.
    ix::activity = ix::index_activity();
    answers const a = describe_all(p.path, unit_a, directory.path.c_str());
    EXPECT_EQ(ix::activity.answered, 0u);
    EXPECT_EQ(ix::activity.units_indexed, 1u);
    EXPECT_EQ(ix::activity.written, 1u);

    // A later process: the unit read before answers, another unit is read and added.
    ix::activity = ix::index_activity();
    answers const a2 = describe_all(p.path, unit_a_again, directory.path.c_str());
    EXPECT_EQ(ix::activity.answered, 1u);
    EXPECT_EQ(ix::activity.units_indexed, 0u);
    // The counters are not reset here: `answered` stays at the 1 of the call before, while
    // units_indexed rises from 0 to 1 for the new unit.
    answers const b = describe_all(p.path, unit_b, directory.path.c_str());
    EXPECT_EQ(ix::activity.answered, 1u);
    EXPECT_EQ(ix::activity.units_indexed, 1u);

    ix::activity = ix::index_activity();
    answers const b2 = describe_all(p.path, unit_b, directory.path.c_str());
    EXPECT_EQ(ix::activity.answered, 1u);
    // A lookup that is answered in full from the file adds nothing, so the file is not written
    // again.
    EXPECT_EQ(ix::activity.written, 0u);

    // The reference answers are asked for last, so that reading the DWARF for them cannot change
    // the counts checked above.
    expect_same(describe_all(p.path, unit_a, "off"), a, unit_a, "first unit");
    expect_same(describe_all(p.path, unit_a_again, "off"), a2, unit_a_again, "first unit from the index");
    expect_same(describe_all(p.path, unit_b, "off"), b, unit_b, "second unit");
    expect_same(describe_all(p.path, unit_b, "off"), b2, unit_b, "second unit from the index");
    // An assertion and not an expectation, because back() on an empty list is undefined.
    ASSERT_NE(a2[0].size(), 0u);
    EXPECT_EQ(a2[0].back().function, "(anonymous namespace)::second_here(int)");
}

TEST(IndexFilling, AnAddressInNoUnitIsToldByTheUnitTable)
{
    struct {
        std::string path = this_program();
    } const p;
    // _start comes from the C library's start files, built without DWARF.
    uint64_t start = 0;
    {
        module_session const session(p.path);
        // Entry 0 of an ELF symbol table is the reserved null symbol, so the search starts at 1.
        // If the table cannot be read the loop does not run and `start` stays 0.
        int const count = dwfl_module_getsymtab(session.module);
        for (int i = 1; i < count; ++i) {
            GElf_Sym symbol;
            GElf_Addr value = 0;
            char const* const name = dwfl_module_getsym_info(session.module, i, &symbol, &value, nullptr, nullptr, nullptr);
            if (name != nullptr && strcmp(name, "_start") == 0)
                start = value + 1;
        }
        zelnor::callsnap::symbols::unit_at unit;
        // Only an address that no unit covers tests what is meant here. If the start files were
        // built with DWARF, or the symbol is not found, the test is skipped. A `start` of 0 never
        // reaches find_unit.
        if (start == 0 || zelnor::callsnap::symbols::find_unit(session.module, start, unit))
            GTEST_SKIP() << "_start is missing or has DWARF in this build";
    }
    std::vector<uint64_t> const addresses = {start};
    temporary_directory const directory;
    ix::activity = ix::index_activity();
    answers const first = describe_all(p.path, addresses, directory.path.c_str());
    EXPECT_EQ(ix::activity.written, 1u) << "the unit table alone";
    EXPECT_EQ(ix::activity.units_indexed, 0u);
    ix::activity = ix::index_activity();
    answers const later = describe_all(p.path, addresses, directory.path.c_str());
    // The address counts as answered although no unit was indexed: the stored unit table is enough
    // to tell that there is no unit to read.
    EXPECT_EQ(ix::activity.answered, 1u);
    EXPECT_EQ(ix::activity.written, 0u);
    expect_same(describe_all(p.path, addresses, "off"), first, addresses, "_start");
    expect_same(first, later, addresses, "_start from the index");
    ASSERT_EQ(later[0].size(), 1u);
    EXPECT_EQ(later[0][0].function, "_start");
}

// --- Damaged and hostile files ---------------------------------------------------

// The layout's places the cases damage (index_format.h).
constexpr size_t table_places = 128;
// The order is that of the header, where each table has 16 bytes from byte 128 on: a 64-bit
// offset, then a 64-bit count. The answers table is number 3, so its offset is at 128 + 48 = 176
// and its count at 184.
enum table { units_table, ranges_table, intervals_table, answers_table, places_table, strings_table };

// Copies instead of casting a pointer, so the position need not be aligned. Nothing is checked:
// the eight bytes from `at` must lie inside the file.
uint64_t field64(std::vector<unsigned char> const& bytes, size_t at)
{
    uint64_t value;
    memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

// Overwrites in place and never grows the file, so the four bytes must exist already.
void set32(std::vector<unsigned char>& bytes, size_t at, uint32_t value)
{
    memcpy(bytes.data() + at, &value, sizeof value);
}

void set64(std::vector<unsigned char>& bytes, size_t at, uint64_t value)
{
    memcpy(bytes.data() + at, &value, sizeof value);
}

size_t table_offset(std::vector<unsigned char> const& bytes, table which)
{
    // Returns the offset stored in the header, that is where the table begins, while
    // table_count_at returns the place of the count field itself, ready for field64 or set64.
    return static_cast<size_t>(field64(bytes, table_places + which * 16));
}

size_t table_count_at(table which)
{
    return table_places + which * 16 + 8;
}

struct damage_case {
    char const* name;
    // Alters a sound file in one way, so that a refusal can be put down to that one change.
    std::function<void(std::vector<unsigned char>&)> damage;
    bool sealed; // the checksum made right again, as a hostile writer would
    bool whole = false; // a consistent file, only stale: refused when used, not by check_index
};

std::vector<damage_case> damage_cases()
{
    // Flips a single bit. A position past the end is moved to the last byte, so the bytes must not
    // be empty.
    auto flip = [](size_t at) {
        return [at](std::vector<unsigned char>& b) { b[std::min(at, b.size() - 1)] ^= 0x10; };
    };
    // An unsealed case keeps the old checksum, or loses it with the bytes cut off. A sealed case
    // gets a right one afterwards, so its refusal has to come from the check of the damaged field
    // itself.
    return {
        {"empty", [](std::vector<unsigned char>& b) { b.clear(); }, false},
        {"truncated_to_the_header", [](std::vector<unsigned char>& b) { b.resize(100); }, false},
        {"truncated_to_half", [](std::vector<unsigned char>& b) { b.resize(b.size() / 2); }, false},
        {"one_byte_short", [](std::vector<unsigned char>& b) { b.pop_back(); }, false},
        {"one_byte_more", [](std::vector<unsigned char>& b) { b.push_back(0); }, false},
        {"flipped_in_the_magic", flip(0), false},
        {"flipped_in_the_size", flip(88), false},
        {"flipped_in_the_table_places", flip(table_places + 3), false},
        {"flipped_in_the_middle", [](std::vector<unsigned char>& b) { b[b.size() / 2] ^= 1; }, false},
        {"flipped_in_the_last_string", [](std::vector<unsigned char>& b) { b[b.size() - 2] ^= 1; }, false},
        {"wrong_format_version", [](std::vector<unsigned char>& b) { b[8] += 1; }, true},
        {"wrong_byte_order", [](std::vector<unsigned char>& b) { b[12] ^= 0xff; }, true},
        {"wrong_naming_version", [](std::vector<unsigned char>& b) { b[16] += 1; }, true},
        {"wrong_build_id", [](std::vector<unsigned char>& b) { b[24] ^= 1; }, true},
        {"build_id_longer", [](std::vector<unsigned char>& b) { b[20] += 1; }, true},
        {"dwarf_file_changed", [](std::vector<unsigned char>& b) { b[104] ^= 1; }, true, true},
        {"table_past_the_end",
         [](std::vector<unsigned char>& b) { set64(b, table_places + units_table * 16, b.size() + 8); }, true},
        {"table_misaligned",
         [](std::vector<unsigned char>& b) { set64(b, table_places + answers_table * 16, table_offset(b, answers_table) + 4); },
         true},
        {"count_past_the_end", [](std::vector<unsigned char>& b) { set64(b, table_count_at(intervals_table), 1ull << 40); },
         true},
        {"count_wrapping", [](std::vector<unsigned char>& b) { set64(b, table_count_at(places_table), ~0ull / 2); }, true},
        {"intervals_out_of_order",
         [](std::vector<unsigned char>& b) {
             // The first two intervals of the first unit that has two.
             for (uint64_t u = 0; u < field64(b, table_count_at(units_table)); ++u) {
                 // A unit entry takes 24 bytes, with its first interval at byte 8, the number of
                 // intervals at byte 12 and the flags at byte 16.
                 size_t const unit = table_offset(b, units_table) + u * 24;
                 uint32_t first, count;
                 memcpy(&first, &b[unit + 8], 4);
                 memcpy(&count, &b[unit + 12], 4);
                 // A single interval has no order to break, so the search goes on to the next
                 // unit.
                 if (count < 2)
                     continue;
                 size_t const at = table_offset(b, intervals_table) + first * 16;
                 // An interval takes 16 bytes and begins with its 8-byte start. Only the starts
                 // change places: 0x10, 0x20 becomes 0x20, 0x10, and each entry keeps its answer
                 // number.
                 std::swap_ranges(b.begin() + at, b.begin() + at + 8, b.begin() + at + 16);
                 return;
             }
         },
         true},
        {"answer_of_no_answer",
         [](std::vector<unsigned char>& b) {
             // Valid answer numbers end at the count less one, so the count itself is the smallest
             // wrong value: with 10 answers the first interval now asks for number 10. This
             // catches a bound that is off by one.
             set32(b, table_offset(b, intervals_table) + 8, static_cast<uint32_t>(field64(b, table_count_at(answers_table))));
         },
         true},
        {"slice_past_the_places",
         [](std::vector<unsigned char>& b) { set32(b, table_offset(b, answers_table) + 4, 0xffffffffu); }, true},
        {"unit_slice_past_the_intervals",
         [](std::vector<unsigned char>& b) { set32(b, table_offset(b, units_table) + 12, 0xfffffff0u); }, true},
        {"unit_flag_unknown", [](std::vector<unsigned char>& b) { set32(b, table_offset(b, units_table) + 16, 7); }, true},
        {"range_of_no_unit",
         [](std::vector<unsigned char>& b) {
             // Bytes 16 to 19 of a 24-byte range entry hold its unit's number, and the number of
             // units is again the first value out of bounds.
             set32(b, table_offset(b, ranges_table) + 16, static_cast<uint32_t>(field64(b, table_count_at(units_table))));
         },
         true},
        {"range_ending_before_it_starts",
         [](std::vector<unsigned char>& b) { set64(b, table_offset(b, ranges_table) + 8, 0); }, true},
        {"ranges_out_of_order",
         [](std::vector<unsigned char>& b) {
             size_t const at = table_offset(b, ranges_table);
             // The first range now starts one past the second: starts 0x1000 and 0x2000 become
             // 0x2001 and 0x2000, which a binary search could not rely on.
             set64(b, at, field64(b, at + 24) + 1);
         },
         true},
        {"string_past_the_blob",
         [](std::vector<unsigned char>& b) {
             // The strings table's count is the limit for string offsets, so an offset equal to it
             // is the first beyond the blob.
             set32(b, table_offset(b, places_table), static_cast<uint32_t>(field64(b, table_count_at(strings_table))));
         },
         true},
        {"string_without_its_end", [](std::vector<unsigned char>& b) { b.back() = 'x'; }, true},
    };
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// damage_case. Without it a failing case would be shown as raw bytes.
void PrintTo(damage_case const& c, std::ostream* out)
{
    *out << c.name;
}

class DamagedIndex : public testing::TestWithParam<damage_case> {};

TEST_P(DamagedIndex, IsRefusedAndRebuilt)
{
    program_index const& p = whole_program();
    // Makes sure the undamaged file passes, or else a refusal below would prove nothing about the
    // damage.
    ASSERT_TRUE(loads(p.bytes, p.build_id));
    std::vector<unsigned char> bytes = p.bytes;
    GetParam().damage(bytes);
    // Sealing has to follow the damage, because the checksum covers the bytes as they are when it
    // is made.
    if (GetParam().sealed)
        ix::seal_index(bytes);
    // A case marked `whole` must pass this check although it is stale; the counts after the lookup
    // then show that it was refused in use.
    ASSERT_EQ(loads(bytes, p.build_id), GetParam().whole) << "the damage is seen";

    temporary_directory const directory;
    write_file(directory.path + "/" + p.name, bytes);
    ix::activity = ix::index_activity();
    answers const with = describe_all(p.path, p.addresses, directory.path.c_str());
    expect_same(p.without, with, p.addresses, GetParam().name);
    // Correct answers alone would not show that the bad file was ignored. Units being read again
    // does.
    EXPECT_GT(ix::activity.units_indexed, 0u) << "the units were read again";
    EXPECT_TRUE(loads(read_file(directory.path + "/" + p.name), p.build_id)) << "and the file rebuilt";
}

// The case names become part of the test names, so they must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, DamagedIndex, testing::ValuesIn(damage_cases()),
                         [](testing::TestParamInfo<damage_case> const& info) { return std::string(info.param.name); });

// --- Places that cannot be trusted ---------------------------------------------

struct place_case {
    char const* name;
    // Arranges the directory (the whole index written in it already);
    // returns the directory to name in CALLSNAP_INDEX_DIR, or empty to skip
    // with `why`.
    std::function<std::string(std::string const& directory, std::string const& file, std::string& why)> arrange;
    // Independent of `writable`: a read-only directory is trusted but takes no new file, while
    // another user's file is not read but can be replaced, since the directory is the user's own.
    bool trusted;  // the index is read and answers
    bool writable; // units read are written back
};

std::vector<place_case> place_cases()
{
    // Some cases can be arranged only by root and one only by an ordinary user, so every run skips
    // some of them.
    bool const root = geteuid() == 0;
    return {
        {"world_writable_directory",
         [](std::string const& d, std::string const&, std::string&) { chmod(d.c_str(), 0777); return d; }, false, false},
        {"group_writable_directory",
         [](std::string const& d, std::string const&, std::string&) { chmod(d.c_str(), 0770); return d; }, false, false},
        {"directory_of_another_user",
         [root](std::string const& d, std::string const&, std::string& why) {
             if (!root) {
                 why = "only root can give a directory to another user";
                 return std::string();
             }
             // Even root can be refused, for example in a user namespace that does not map this
             // id. The case is then skipped and not failed.
             if (chown(d.c_str(), 65534, 65534) != 0)
                 why = "chown failed";
             return why.empty() ? d : std::string();
         },
         false, false},
        {"directory_through_a_link",
         [](std::string const& d, std::string const&, std::string&) {
             // The link lies beside the directory and not in it, so the test has to remove it
             // separately at its end.
             std::string const link = d + "-link";
             symlink(d.c_str(), link.c_str());
             return link;
         },
         false, false},
        {"read_only_directory",
         [root](std::string const& d, std::string const&, std::string& why) {
             if (root) {
                 why = "root writes into a read-only directory anyway";
                 return std::string();
             }
             // The owner can still list the directory and open its files but cannot create any, so
             // the index answers and nothing is written back.
             chmod(d.c_str(), 0500);
             return d;
         },
         true, false},
        {"file_of_another_user",
         [root](std::string const& d, std::string const& f, std::string& why) {
             if (!root) {
                 why = "only root can give a file to another user";
                 return std::string();
             }
             if (chown(f.c_str(), 65534, 65534) != 0)
                 why = "chown failed";
             return why.empty() ? d : std::string();
         },
         false, true},
        {"file_is_a_fifo",
         [](std::string const& d, std::string const& f, std::string&) {
             // mkfifo fails on a name that exists, so the index goes first. A plain blocking open
             // of a FIFO for reading would wait for a writer, so a reader that does not guard
             // against this would hang the test.
             unlink(f.c_str());
             mkfifo(f.c_str(), 0600);
             return d;
         },
         false, true},
    };
}

void PrintTo(place_case const& c, std::ostream* out)
{
    *out << c.name;
}

class IndexPlace : public testing::TestWithParam<place_case> {};

TEST_P(IndexPlace, IsUsedOnlyWhenTrusted)
{
    program_index const& p = whole_program();
    temporary_directory const directory;
    std::string const file = directory.path + "/" + p.name;
    // Written before `arrange`, which may take away the right to write here or give the file to
    // another user.
    write_file(file, p.bytes);
    std::string why;
    std::string const chosen = GetParam().arrange(directory.path, file, why);
    if (chosen.empty())
        GTEST_SKIP() << why;
    ix::activity = ix::index_activity();
    answers const with = describe_all(p.path, p.addresses, chosen.c_str());
    expect_same(p.without, with, p.addresses, GetParam().name);
    if (GetParam().trusted) {
        // With a complete index each address is answered from the file, so the count is exact. The
        // other branch can only ask for more than zero, as the number of units depends on the
        // library.
        EXPECT_EQ(ix::activity.answered, p.addresses.size());
    } else {
        EXPECT_GT(ix::activity.units_indexed, 0u) << "the units were read from the DWARF";
    }
    EXPECT_EQ(ix::activity.written > 0, GetParam().writable);
    // Only one case makes this link. For the others the call fails harmlessly and its result is
    // ignored.
    unlink((directory.path + "-link").c_str());
}

INSTANTIATE_TEST_SUITE_P(Cases, IndexPlace, testing::ValuesIn(place_cases()),
                         [](testing::TestParamInfo<place_case> const& info) { return std::string(info.param.name); });

// The link points to a perfectly good index, so only the fact that it is a link can be the reason
// for not reading it.
TEST(IndexFile, ALinkInItsPlaceIsNotFollowedAndIsReplaced)
{
    program_index const& p = whole_program();
    temporary_directory const directory, elsewhere;
    std::string const target = elsewhere.path + "/target";
    write_file(target, p.bytes);
    std::string const file = directory.path + "/" + p.name;
    ASSERT_EQ(symlink(target.c_str(), file.c_str()), 0);
    ix::activity = ix::index_activity();
    answers const with = describe_all(p.path, p.addresses, directory.path.c_str());
    expect_same(p.without, with, p.addresses, "a link");
    EXPECT_GT(ix::activity.units_indexed, 0u) << "the linked index was not read";
    struct stat info;
    // lstat describes the entry itself. stat would follow a link that was still there and report
    // the regular file behind it.
    ASSERT_EQ(lstat(file.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode)) << "the link was replaced by a file";
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Writing through the link would have changed this file, so equal bytes show that the new
    // index took the link's place in the directory instead.
    EXPECT_TRUE(read_file(target) == p.bytes) << "what it pointed to is untouched";
}

TEST(IndexFile, IsMadeInANewDirectoryOfTheUsersAlone)
{
    program_index const& p = whole_program();
    temporary_directory const directory;
    // Neither level exists yet, so both have to be created, and both are checked for access by the
    // user alone.
    std::string const nested = directory.path + "/cache/callsnap";
    // One address is enough: answering it adds its unit, and that creates the directories and the
    // file.
    describe_all(p.path, {p.addresses.front()}, nested.c_str());
    struct stat info;
    ASSERT_EQ(stat(nested.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((directory.path + "/cache").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((nested + "/" + p.name).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// --- Writers at once -------------------------------------------------------------

TEST(IndexFile, TwoWritersAtOnceLeaveAWholeFile)
{
    // Called before the fork, so both children inherit the finished result and neither spends its
    // time building it.
    program_index const& p = whole_program();
    temporary_directory const directory;
    // Each writer names every other address, so both add units.
    std::vector<uint64_t> halves[2];
    // With five addresses the first writer gets numbers 0, 2 and 4 and the second 1 and 3.
    for (size_t i = 0; i < p.addresses.size(); ++i)
        halves[i % 2].push_back(p.addresses[i]);
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t children[2];
    for (int c = 0; c < 2; ++c) {
        children[c] = fork();
        ASSERT_GE(children[c], 0);
        if (children[c] == 0) {
            // A child that kept its own copy of the write end open would never see the pipe close
            // and would wait forever.
            close(go[1]);
            char byte;
            // No byte is ever sent. read returns 0 once the last write end is closed, and anything
            // else ends the child with its own exit code.
            if (read(go[0], &byte, 1) != 0) // both start when the pipe closes
                _exit(3);
            answers const got = describe_all(p.path, halves[c], directory.path.c_str());
            // _exit leaves out the exit handlers and static destructors inherited from the test
            // process, which must run only in the parent.
            _exit(got.size() == halves[c].size() ? 0 : 4);
        }
    }
    close(go[0]);
    // This is the starting signal: the parent holds the last write end, and closing it lets both
    // children go at nearly the same moment.
    close(go[1]);
    for (pid_t const child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    // The file has to pass as a whole, which a mixture of two writers' bytes would not.
    EXPECT_TRUE(loads(read_file(directory.path + "/" + p.name), p.build_id));
    ix::activity = ix::index_activity();
    answers const with = describe_all(p.path, p.addresses, directory.path.c_str());
    expect_same(p.without, with, p.addresses, "after two writers");
    // Asks only for more than zero, so the test does not require the file to hold the units of
    // both writers.
    EXPECT_GT(ix::activity.answered, 0u);
}

// --- The directory's bound -------------------------------------------------------

TEST(IndexDirectory, KeepsWithinItsBoundOldestFirst)
{
    // The three index files make 300 bytes, over the bound of 250. b is the oldest but is named as
    // the one to keep, so a goes next and 200 bytes remain. notes.txt is neither removed nor
    // counted: with its 100 bytes in the sum, c would have had to go too.
    temporary_directory const directory;
    struct file_case {
        char const* name;
        time_t mtime;
        bool stays;
    };
    // 100 bytes each; at most 250 stay; b is kept whatever its age.
    file_case const files[] = {
        {"a.idx", 2000, false},      {"b.idx", 500, true},       {"c.idx", 3000, true},
        {"notes.txt", 100, true},    {".a.idx.tmp.1.1.1", 100, false}, // a writer's left-over
    };
    for (file_case const& f : files) {
        std::string const path = directory.path + "/" + f.name;
        write_file(path, std::vector<unsigned char>(100, 'x'));
        // Access and modification time in seconds since the epoch. They are set after the write,
        // which would otherwise put the current time back.
        timespec const times[2] = {{f.mtime, 0}, {f.mtime, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    // The target does not exist, so the check below uses lstat; access or stat would follow the
    // link and report it missing.
    ASSERT_EQ(symlink("/nonexistent", (directory.path + "/link.idx").c_str()), 0);
    int const fd = ix::open_trusted_directory(directory.path);
    ASSERT_GE(fd, 0);
    ix::keep_within(fd, 250, "b.idx");
    close(fd);
    for (file_case const& f : files)
        EXPECT_EQ(access((directory.path + "/" + f.name).c_str(), F_OK) == 0, f.stays) << f.name;
    struct stat info;
    EXPECT_EQ(lstat((directory.path + "/link.idx").c_str(), &info), 0) << "a link is no file of ours";
}

// --- Where the directory is ------------------------------------------------------

struct environment_case {
    char const* name;
    // Null and the empty string are different cases: null leaves the variable unset, while an
    // empty value is set and switches the index off.
    char const* index_dir; // null: unset
    char const* cache_home;
    char const* home;
    // Empty when no directory is to be used.
    char const* expected;
};

void PrintTo(environment_case const& c, std::ostream* out)
{
    *out << c.name;
}

class IndexDirectoryChoice : public testing::TestWithParam<environment_case> {};

TEST_P(IndexDirectoryChoice, FollowsTheEnvironment)
{
    environment_case const& c = GetParam();
    struct saved_variable {
        char const* name;
        // A copy, because the pointer from getenv may not survive the setenv calls that follow.
        std::string value;
        // Tells a variable that was unset from one that was set to nothing, so that each is put
        // back as it was.
        bool had;
    };
    std::vector<saved_variable> saved;
    for (char const* name : {"CALLSNAP_INDEX_DIR", "XDG_CACHE_HOME", "HOME"}) {
        char const* const value = getenv(name);
        saved.push_back({name, value != nullptr ? value : "", value != nullptr});
    }
    auto set = [](char const* name, char const* value) { value != nullptr ? setenv(name, value, 1) : unsetenv(name); };
    set("CALLSNAP_INDEX_DIR", c.index_dir);
    set("XDG_CACHE_HOME", c.cache_home);
    set("HOME", c.home);
    std::string const chosen = ix::index_directory();
    // The environment belongs to the whole process, so it is put back as soon as the answer is
    // known, before the other tests can see the changed values.
    for (saved_variable const& v : saved)
        set(v.name, v.had ? v.value.c_str() : nullptr);
    EXPECT_EQ(chosen, c.expected);
}

// CALLSNAP_INDEX_DIR decides alone whenever it is set: off, empty and relative values give no
// directory instead of falling back. Only when it is unset is XDG_CACHE_HOME looked at, and a
// relative path there is passed over in favour of .cache under HOME.
INSTANTIATE_TEST_SUITE_P(Cases, IndexDirectoryChoice,
                         testing::Values(environment_case{"off", "off", "/c", "/h", ""},
                                         environment_case{"empty", "", "/c", "/h", ""},
                                         environment_case{"relative", "cache", "/c", "/h", ""},
                                         environment_case{"chosen", "/x/y", "/c", "/h", "/x/y"},
                                         environment_case{"cache_home", nullptr, "/c", "/h", "/c/callsnap"},
                                         environment_case{"relative_cache_home", nullptr, "c", "/h", "/h/.cache/callsnap"},
                                         environment_case{"home", nullptr, nullptr, "/h", "/h/.cache/callsnap"},
                                         environment_case{"nothing", nullptr, nullptr, nullptr, ""}),
                         [](testing::TestParamInfo<environment_case> const& info) { return std::string(info.param.name); });

TEST(IndexDirectory, AHomeThatCannotHoldOneNamesAsBefore)
{
    program_index const& p = whole_program();
    temporary_directory const directory;
    std::string const home = directory.path + "/home-is-a-file";
    // A regular file cannot hold directories, so creating .cache below it fails for any user, root
    // included. Permission bits would not stop root.
    write_file(home, {'x'});
    char const* const old_home = getenv("HOME");
    char const* const old_cache = getenv("XDG_CACHE_HOME");
    // Both values are copied before the environment is changed, since the pointers may not outlive
    // that.
    std::string const saved_home = old_home != nullptr ? old_home : "", saved_cache = old_cache != nullptr ? old_cache : "";
    setenv("HOME", home.c_str(), 1);
    // XDG_CACHE_HOME comes before HOME in the choice, so leaving it set would lead to a usable
    // directory and miss the case.
    unsetenv("XDG_CACHE_HOME");
    ix::activity = ix::index_activity();
    answers const with = describe_all(p.path, p.addresses, nullptr);
    old_home != nullptr ? setenv("HOME", saved_home.c_str(), 1) : unsetenv("HOME");
    // It was unset above, so there is nothing to undo unless it had a value.
    if (old_cache != nullptr)
        setenv("XDG_CACHE_HOME", saved_cache.c_str(), 1);
    expect_same(p.without, with, p.addresses, "HOME a file");
    // Nothing could be stored, and the only sign of it is this count: the answers are the same as
    // with the index off.
    EXPECT_EQ(ix::activity.written, 0u);
}

} // namespace
