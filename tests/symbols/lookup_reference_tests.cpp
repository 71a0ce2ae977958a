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

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "symbols/debug_files.h"
#include "symbols/dwarf_bytes.h"
#include "symbols/entry_reader.h"
#include "symbols/line_reader.h"
#include "symbols/range_reader.h"
#include "symbols/units.h"

namespace sym = zelnor::callsnap::symbols;

namespace {

// The walk the index replaces: every child of the unit in order, into
// namespaces and classes, then into the first scope that holds the address.
bool walk_scopes(Dwarf_Die* parent, Dwarf_Addr address, std::vector<Dwarf_Die>& path, int depth)
{
    Dwarf_Die child;
    // The depth cap ends the recursion on deeply nested or looping entries. dwarf_child gives 1
    // for an entry without children and -1 on error, and both count here as nothing found.
    if (depth > 64 || dwarf_child(parent, &child) != 0)
        return false;
    do {
        switch (dwarf_tag(&child)) {
        case DW_TAG_subprogram:
        case DW_TAG_inlined_subroutine:
        case DW_TAG_lexical_block:
        case DW_TAG_try_block:
        case DW_TAG_catch_block:
            // Just 1 means the address is inside: 0 is a plain no and -1 an error, so a scope
            // whose ranges can't be read is passed over.
            if (dwarf_haspc(&child, address) == 1) {
                // Pushed before going deeper, so the path runs from the outermost scope to the
                // innermost. The failure text in compare_module takes back() as the innermost.
                path.push_back(child);
                walk_scopes(&child, address, path, depth + 1);
                // True whatever the inner walk found: this scope already holds the address, so its
                // siblings are not tried even when no child scope matches.
                return true;
            }
            break;
        case DW_TAG_namespace:
        case DW_TAG_class_type:
        case DW_TAG_structure_type:
        case DW_TAG_union_type:
            // A namespace or class is not pushed itself. A false result left the path untouched,
            // so the walk can go on with the next sibling.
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
    // In this callback -1 tells libdwfl that there is no file to offer. The modules are reported
    // by path through dwfl_report_elf, which opens them itself.
    return -1;
}

// The second slot is libdwfl's search for separate debug information, so the modules here get
// theirs through the same function the lookups under test come with.
Dwfl_Callbacks const callbacks = {no_object_file, sym::find_debug_file, nullptr, nullptr};

// Owns one libdwfl handle for its lifetime. A second session on the same file gets its own module
// and its own entries, which compare_traces relies on.
struct session {
    Dwfl* dwfl = dwfl_begin(&callbacks);
    ~session()
    {
        // Must come before dwfl_end: the call is given the handle, which is no longer valid once
        // it has been ended.
        sym::forget_all_units(dwfl);
        dwfl_end(dwfl);
    }
};

// Running totals over one module. They let a test demand that the readers did the work, since a
// refusal by a reader is mostly no failure in itself and would otherwise go unnoticed.
struct comparison {
    size_t addresses = 0;
    size_t with_scopes = 0;
    // Counts the addresses where the symbol search claimed an answer. The others are not compared
    // with libdwfl.
    size_t symbols_decided = 0;
    // What the byte readers answered themselves, not leaving it to libdw.
    size_t in_units = 0, lines_read = 0;
    size_t units = 0, ranges_read = 0, scopes_read = 0, dirs_read = 0, scope_passes = 0, line_passes = 0;
};

// A scope as the unit's index keeps it: where the entry lies, its place and
// depth, and its ranges.
struct indexed_scope {
    Dwarf_Off offset;
    // Counted over scope entries with and without code, so the kept values can have gaps: with a
    // bare declaration between two functions, the functions get 0 and 2.
    size_t order;
    int depth;
    std::vector<std::pair<Dwarf_Addr, Dwarf_Addr>> ranges;
    bool operator==(indexed_scope const& other) const
    {
        return offset == other.offset && order == other.order && depth == other.depth && ranges == other.ranges;
    }
};

std::vector<std::pair<Dwarf_Addr, Dwarf_Addr>> libdw_ranges(Dwarf_Die* die)
{
    std::vector<std::pair<Dwarf_Addr, Dwarf_Addr>> out;
    // These live outside the loop because dwarf_ranges carries its state between calls: the
    // returned offset goes back in as the next start, and base is kept along with it. A result of
    // 0 ends the list and -1 is an error; either stops the loop with the ranges gathered so far.
    Dwarf_Addr base = 0, low = 0, high = 0;
    for (ptrdiff_t at = 0; (at = dwarf_ranges(die, at, &base, &low, &high)) > 0;)
        out.emplace_back(low, high);
    return out;
}

bool is_scope_tag(int tag)
{
    // The same five tags that walk_scopes enters by address. The two lists must stay alike, or the
    // unit comparison and the address comparison would disagree on what a scope is.
    return tag == DW_TAG_subprogram || tag == DW_TAG_inlined_subroutine || tag == DW_TAG_lexical_block
        || tag == DW_TAG_try_block || tag == DW_TAG_catch_block;
}

// The scopes with code among a unit's children, in namespaces and classes
// too, found by libdw's walk.
void walk_unit_scopes(Dwarf_Die* parent, int depth, size_t& order, std::vector<indexed_scope>& out)
{
    Dwarf_Die child;
    if (depth > 64 || dwarf_child(parent, &child) != 0)
        return;
    do {
        int const tag = dwarf_tag(&child);
        if (is_scope_tag(tag)) {
            // The number is taken before the check for code, so entries without code use one up
            // too. The counter is shared by reference through the recursion and so runs on across
            // namespaces.
            size_t const own = order++;
            if (dwarf_hasattr(&child, DW_AT_low_pc) || dwarf_hasattr(&child, DW_AT_ranges))
                out.push_back({dwarf_dieoffset(&child), own, depth, libdw_ranges(&child)});
        } else if (tag == DW_TAG_namespace || tag == DW_TAG_class_type || tag == DW_TAG_structure_type
                   || tag == DW_TAG_union_type) {
            // Just namespaces and classes are entered, not the scopes themselves, so inlined calls
            // and blocks inside a function are not listed. A function directly in the unit has
            // depth 0, one inside a single namespace depth 1.
            walk_unit_scopes(&child, depth + 1, order, out);
        }
    } while (dwarf_siblingof(&child, &child) == 0);
}

sym::debug_sections sections_of(Dwarf_CU* cu)
{
    // The sections have to come from the file this unit was read from. Callers therefore pass the
    // unit's own CU for ranges and lines, and the CU of its entries for scopes.
    Dwarf* const dwarf = dwarf_cu_getdwarf(cu);
    return sym::find_debug_sections(dwarf != nullptr ? dwarf_getelf(dwarf) : nullptr);
}

// What a pass for `addresses` must give, from the whole list: each entry of
// unknown range, and each known to hold an address no earlier one held,
// up to where every address has one.
std::vector<Dwarf_Off> expected_pass(std::vector<sym::scope_entry> const& all, std::vector<Dwarf_Addr> addresses)
{
    std::vector<Dwarf_Off> out;
    for (sym::scope_entry const& entry : all) {
        // `addresses` is a copy that shrinks as entries claim its members; once it is empty, later
        // entries no longer belong to the pass, not even those of unknown range.
        if (addresses.empty())
            break;
        size_t const before = addresses.size();
        if (entry.range_known)
            addresses.erase(std::remove_if(addresses.begin(), addresses.end(),
                                           [&](Dwarf_Addr a) { return entry.low <= a && a < entry.high; }),
                            addresses.end());
        // For addresses 0x10 and 0x20 and the entries [0x0,0x18), unknown, [0x10,0x14),
        // [0x20,0x30), the result is the first, second and fourth: the third holds just 0x10,
        // which the first has already claimed. An unknown range claims nothing, so it never
        // shortens the list.
        if (!entry.range_known || addresses.size() < before)
            out.push_back(dwarf_dieoffset(const_cast<Dwarf_Die*>(&entry.entry)));
    }
    return out;
}

// Passes over the unit's entries for some of its addresses against the
// whole list: one pass for each end of 64 entries with a range read, spread
// over the unit (each pass reads the unit up to its entry), and one pass
// for all their starts.
size_t compare_scope_passes(sym::unit_at& unit, std::vector<sym::scope_entry> const& all, char const* path,
                            comparison& seen)
{
    std::vector<std::vector<Dwarf_Addr>> passes;
    std::vector<Dwarf_Addr> starts;
    // Keeps the sample at 64 entries or fewer: 200 entries give a step of 4 and 50 samples, 127
    // give a step of 2 and 64 samples. The added 1 keeps the step from being zero in small units.
    size_t const step = all.size() / 64 + 1;
    for (size_t i = 0; i < all.size(); i += step) {
        sym::scope_entry const& scope = all[i];
        // An entry of unknown or empty range offers no address to ask for, and low < high is also
        // what makes high - 1 below a covered address.
        if (!scope.range_known || scope.low >= scope.high)
            continue;
        passes.push_back({scope.low});
        // The upper end is exclusive, so this is the last address the range covers.
        passes.push_back({scope.high - 1});
        starts.push_back(scope.low);
    }
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    // With a single start this pass would repeat one already in the list.
    if (starts.size() > 1)
        passes.push_back(starts);
    for (std::vector<Dwarf_Addr> const& addresses : passes) {
        std::vector<sym::scope_entry> found;
        std::vector<Dwarf_Off> passed;
        // Holds a pointer into `addresses`, not a copy, so `passes` must not change while the loop
        // runs.
        sym::pass_for const pass{addresses.data(), addresses.size()};
        ++seen.scope_passes;
        // Refusing is a failure here, unlike in compare_units: the caller gets this far after the
        // same unit was read in full.
        if (!sym::read_unit_scopes(&unit.entries, sections_of(unit.entries.cu), 64, found, &pass)) {
            ADD_FAILURE() << path << ": a pass for 0x" << std::hex << addresses[0] << " was refused";
            return 1;
        }
        for (sym::scope_entry& entry : found)
            passed.push_back(dwarf_dieoffset(&entry.entry));
        // The order counts as well as the contents, since both lists follow the order of the
        // unit's entries.
        if (passed != expected_pass(all, addresses)) {
            ADD_FAILURE() << path << ": a pass for " << addresses.size() << " addresses from 0x" << std::hex
                          << addresses[0] << " gave " << std::dec << passed.size() << " entries, "
                          << expected_pass(all, addresses).size() << " expected";
            return 1;
        }
    }
    return 0;
}

// Each unit's ranges and scopes as the readers take them from the bytes,
// against libdw's answers.
void compare_units(Dwfl_Module* module, char const* path, comparison& seen)
{
    sym::unit_list units;
    // Nothing is compared for such a module and seen.units stays 0, which the test over this
    // program does not accept.
    if (!sym::module_units(module, units))
        return;
    size_t failures = 0;
    for (size_t ordinal = 0; ordinal < units.unit_count && failures < 10; ++ordinal) {
        sym::unit_at unit{};
        if (!sym::unit_by_ordinal(module, ordinal, unit))
            continue;
        // Counted before the readers are tried, so that the other totals can be held against it.
        ++seen.units;
        std::vector<sym::address_range> read;
        // A false result means the reader leaves this unit to libdw. That shows up as a lower
        // count, not as a failure.
        if (sym::read_unit_ranges(&unit.unit, sections_of(unit.unit.cu), read)) {
            ++seen.ranges_read;
            std::vector<std::pair<Dwarf_Addr, Dwarf_Addr>> taken;
            for (sym::address_range const& range : read)
                taken.emplace_back(range.low, range.high);
            if (taken != libdw_ranges(&unit.unit)) {
                ADD_FAILURE() << path << ": unit " << ordinal << "'s " << taken.size()
                              << " ranges read differ from libdw's";
                ++failures;
            }
        }
        std::vector<sym::scope_entry> entries;
        if (sym::read_unit_scopes(&unit.entries, sections_of(unit.entries.cu), 64, entries)) {
            ++seen.scopes_read;
            std::vector<indexed_scope> from_bytes, walked;
            for (sym::scope_entry& entry : entries) {
                // A known range must equal libdw's list as one single pair. For an unknown one
                // both sides take the ranges from libdw, so there the comparison really tests
                // offset, order and depth.
                std::vector<std::pair<Dwarf_Addr, Dwarf_Addr>> const ranges = entry.range_known
                    ? std::vector<std::pair<Dwarf_Addr, Dwarf_Addr>>{{entry.low, entry.high}}
                    : libdw_ranges(&entry.entry);
                from_bytes.push_back({dwarf_dieoffset(&entry.entry), entry.order, entry.depth, ranges});
            }
            size_t order = 0;
            walk_unit_scopes(&unit.entries, 0, order, walked);
            if (from_bytes != walked) {
                ADD_FAILURE() << path << ": unit " << ordinal << ": " << from_bytes.size() << " scopes read, "
                              << walked.size() << " walked";
                ++failures;
            }
            // Runs even when the lists above differ, because its expectation is built from the
            // reader's own full list and not from libdw's walk.
            failures += compare_scope_passes(unit, entries, path, seen);
        }
        // The compile directory from the unit entry's bytes, as libdw reads it.
        char const* dir = nullptr;
        if (sym::unit_compile_dir(unit, dir)) {
            ++seen.dirs_read;
            Dwarf_Attribute attribute;
            char const* const expected = dwarf_formstring(dwarf_attr_integrate(&unit.unit, DW_AT_comp_dir, &attribute));
            // Both may be null, which means the unit names no directory. The first test settles
            // the case where just one is, so strcmp gets two real strings.
            if ((dir == nullptr) != (expected == nullptr) || (dir != nullptr && strcmp(dir, expected) != 0)) {
                ADD_FAILURE() << path << ": unit " << ordinal << "'s compile directory read as "
                              << (dir != nullptr ? dir : "none") << ", libdw's "
                              << (expected != nullptr ? expected : "none");
                ++failures;
            }
        }
    }
}

// Every address of interest in every sized function of the module.
std::vector<Dwarf_Addr> function_addresses(Dwfl_Module* module)
{
    std::vector<Dwarf_Addr> out;
    // On failure the count is -1 and the loop below does not run. Index 0 is skipped because ELF
    // reserves it for the null symbol.
    int const count = dwfl_module_getsymtab(module);
    for (int i = 1; i < count; ++i) {
        GElf_Sym symbol;
        GElf_Addr value = 0;
        char const* const name = dwfl_module_getsym_info(module, i, &symbol, &value, nullptr, nullptr, nullptr);
        // A size of at least 2 keeps start + 1 inside the function.
        if (name == nullptr || GELF_ST_TYPE(symbol.st_info) != STT_FUNC || symbol.st_size < 2)
            continue;
        // A function at 0x1000 of size 0x10 gives 0x1001, 0x1008 and 0x100f. Small ones repeat
        // themselves: with size 2 all three are start + 1, which is why batches are cleared of
        // duplicates later.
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

// What the lookups gave for one address asked alone, kept in a form that outlasts its session:
// names as text and scopes as offsets, since entries of two sessions can't be compared by pointer.
struct lookup_answer {
    // The address in the module as libdwfl lays it out. The unit's bias has to be subtracted
    // before asking for a line or a scope.
    Dwarf_Addr pc;
    bool line_found;
    std::string file;
    int line;
    std::vector<Dwarf_Off> scopes;
    std::vector<std::string> symbols; // sized_symbols_at's, when it decides
};

std::vector<std::string> symbols_at(Dwfl_Module* module, Dwarf_Addr pc)
{
    std::vector<char const*> names;
    // The marker keeps a search that would not decide apart from one that decided and found no
    // names, so a change from one to the other between sessions counts as a difference.
    if (!sym::sized_symbols_at(module, pc, names))
        return {"(undecided)"};
    return std::vector<std::string>(names.begin(), names.end());
}

std::vector<Dwarf_Off> offsets_of(std::vector<Dwarf_Die>& dies)
{
    std::vector<Dwarf_Off> out;
    for (Dwarf_Die& die : dies)
        out.push_back(dwarf_dieoffset(&die));
    return out;
}

// The lookups again in a fresh session, 50 addresses at a time, each
// expected before any is asked, as a trace is named: the same answers.
size_t compare_traces(char const* path, std::vector<lookup_answer> const& answers)
{
    session s;
    // Reported with the same base of 0 as in compare_module, so the addresses gathered there mean
    // the same places here.
    Dwfl_Module* const module = dwfl_report_elf(s.dwfl, path, path, -1, 0, false);
    dwfl_report_end(s.dwfl, nullptr, nullptr);
    for (size_t first = 0; first < answers.size(); first += 50) {
        size_t const last = std::min(answers.size(), first + 50);
        // The whole batch is announced before the first question in the loop below. Merging the
        // two loops would put each question right after its own announcement and no longer test
        // lookups that share work.
        for (size_t i = first; i < last; ++i) {
            sym::unit_at unit{};
            if (sym::find_unit(module, answers[i].pc, unit))
                sym::expect_lookup(unit, answers[i].pc - unit.bias);
            sym::expect_symbol_lookup(module, answers[i].pc);
        }
        for (size_t i = first; i < last; ++i) {
            lookup_answer const& expected = answers[i];
            sym::unit_at unit{};
            // Starts as the answer for an address in no unit: no line and no scopes. The symbol
            // search does not depend on the unit and is filled in at once.
            lookup_answer got{expected.pc, false, std::string(), 0, {}, symbols_at(module, expected.pc)};
            if (sym::find_unit(module, expected.pc, unit)) {
                got.line_found = sym::line_at(unit, expected.pc - unit.bias, got.file, got.line);
                std::vector<Dwarf_Die> scopes = sym::scopes_at(unit, expected.pc - unit.bias);
                got.scopes = offsets_of(scopes);
            }
            if (got.line_found != expected.line_found || got.file != expected.file || got.line != expected.line
                || got.scopes != expected.scopes || got.symbols != expected.symbols) {
                ADD_FAILURE() << path << " at 0x" << std::hex << expected.pc << ", named with a trace: " << got.file
                              << ":" << std::dec << got.line << " in " << got.scopes.size() << " scopes, "
                              << got.symbols.size() << " symbols (" << got.symbols[0] << "), alone "
                              << expected.file << ":" << expected.line << " in " << expected.scopes.size()
                              << " scopes, " << expected.symbols.size() << " symbols (" << expected.symbols[0]
                              << ")";
                // Stops at the first difference, which adds one to the caller's failure count.
                return 1;
            }
        }
    }
    return 0;
}

// Compares both lookups over the module; the failures name the address.
void compare_module(char const* path, bool needs_dwarf, comparison& seen, std::string& skip)
{
    session s;
    // The ASSERT macros leave just this function, which must return void for them. The calling
    // test goes on and still checks `skip` and `seen`.
    ASSERT_NE(s.dwfl, nullptr);
    Dwfl_Module* const module = dwfl_report_elf(s.dwfl, path, path, -1, 0, false);
    ASSERT_NE(module, nullptr) << path << ": " << dwfl_errmsg(-1);
    // Reporting has to be closed before the module is asked anything. Null callbacks mean nothing
    // is done about modules that were dropped.
    dwfl_report_end(s.dwfl, nullptr, nullptr);
    Dwarf_Addr bias = 0;
    if (dwfl_module_getdwarf(module, &bias) == nullptr && needs_dwarf) {
        // Handed back instead of skipping here, because the callers judge it differently: the test
        // over this program fails on it, the one over other modules skips.
        skip = std::string(path) + " has no debug information here";
        return;
    }
    size_t failures = 0;
    // One unit's full line table with the addresses asked of it, kept so that the passes over many
    // addresses at the end have both a table to compare with and something to ask.
    struct read_table {
        bool read = false;
        sym::line_table table;
        sym::unit_at unit{};
        std::vector<Dwarf_Addr> asked; // DWARF addresses, in the order asked
    };
    std::vector<std::pair<bool, read_table>> tables; // by unit ordinal, once tried
    std::vector<lookup_answer> answers;             // checked against libdw below
    for (Dwarf_Addr const pc : function_addresses(module)) {
        ++seen.addresses;
        sym::unit_at unit{};
        // An address outside all units, such as one in code built without debug information, still
        // goes through the symbol comparison below.
        if (sym::find_unit(module, pc, unit)) {
            ++seen.in_units;
            std::string file;
            int line = 0;
            if (unit.ordinal >= tables.size())
                tables.resize(unit.ordinal + 1);
            // The flag says the read was tried, not that it succeeded, so a refused table is not
            // read again for each address.
            if (!tables[unit.ordinal].first) {
                tables[unit.ordinal].first = true;
                tables[unit.ordinal].second.read = sym::read_line_table(&unit.unit, sections_of(unit.unit.cu),
                                                                        tables[unit.ordinal].second.table);
            }
            // Taken after the resize above, which may move the elements and leave earlier
            // references dangling.
            sym::line_table const& table = tables[unit.ordinal].second.table;
            bool const read = tables[unit.ordinal].second.read;
            tables[unit.ordinal].second.unit = unit;
            tables[unit.ordinal].second.asked.push_back(pc - unit.bias);
            bool const found = read && sym::covering_row(table, pc - unit.bias, file, line);
            // The reference answer from libdw. No row, or a row without a source name, counts as
            // no line found.
            Dwarf_Line* const row = sym::covering_line(&unit.unit, pc - unit.bias);
            char const* const name = row != nullptr ? dwarf_linesrc(row, nullptr, nullptr) : nullptr;
            int number = 0;
            if (row != nullptr)
                dwarf_lineno(row, &number);
            seen.lines_read += read;
            // And in one pass for this address alone, keeping no table.
            sym::line_table single;
            Dwarf_Addr const address = pc - unit.bias;
            std::string single_file;
            int single_line = 0;
            sym::pass_for const pass{&address, 1};
            bool const single_read = sym::read_line_table(&unit.unit, sections_of(unit.unit.cu), single, &pass);
            bool const single_found = single_read && sym::covering_row(single, address, single_file, single_line);
            // And as describe asks, through the unit's record.
            std::string asked_file;
            int asked_line = 0;
            bool const asked = sym::line_at(unit, address, asked_file, asked_line);
            // Three answers are judged. The table's is held against libdw just when it was read.
            // The single pass must match the table in being read or refused and in its result. The
            // answer through line_at must equal libdw's in either case, so a refused table does
            // not excuse it.
            if ((read && (found != (name != nullptr) || (found && (file != name || line != number))))
                || single_read != read || single_found != found || single_file != file || single_line != line
                || asked != (name != nullptr) || (asked && (asked_file != name || asked_line != number))) {
                ADD_FAILURE() << path << " at 0x" << std::hex << pc << ": line read " << file << ":" << std::dec << line
                              << ", in one pass " << single_file << ":" << single_line << ", asked "
                              << asked_file << ":" << asked_line << ", libdw's "
                              << (name != nullptr ? name : "none") << ":" << number;
                ++failures;
            }
            std::vector<Dwarf_Die> indexed = sym::scopes_at(unit, pc - unit.bias);
            std::vector<Dwarf_Die> walked;
            walk_scopes(&unit.entries, pc - unit.bias, walked, 0);
            // Keeps the answers of the lookups themselves, not libdw's: compare_traces then checks
            // that asking in batches changes nothing.
            answers.push_back({pc, asked, asked_file, asked_line, offsets_of(indexed), symbols_at(module, pc)});
            seen.with_scopes += !walked.empty();
            bool same = indexed.size() == walked.size();
            // Equal sizes are settled first, so the index stays within both vectors. Offsets
            // identify the entries, because the two sides hold separate Dwarf_Die copies.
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
            // Also fails when libdwfl names nothing at all: by returning true the search claimed
            // to hold its answer.
            if (!among) {
                ADD_FAILURE() << path << " at 0x" << std::hex << pc << ": libdwfl names "
                              << (chosen != nullptr ? chosen : "nothing") << ", not one of the " << std::dec
                              << names.size() << " symbols found (first " << (names.empty() ? "-" : names[0]) << ")";
                ++failures;
            }
        }
        // After ten failures the trace, pass and unit comparisons are left out as well, which
        // keeps one broken module from flooding the output.
        if (failures >= 10)
            return;
    }
    failures += compare_traces(path, answers);
    // A pass over a unit's program for 64 of its addresses at once answers
    // each as its table does.
    for (auto& tried : tables) {
        read_table& t = tried.second;
        // The first 64 asked are taken before sorting and clearing duplicates, so the batch can
        // end up smaller.
        std::vector<Dwarf_Addr> addresses(t.asked.begin(), t.asked.begin() + std::min<size_t>(t.asked.size(), 64));
        std::sort(addresses.begin(), addresses.end());
        addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
        // Single addresses were already passed one by one above. Slots that were made by the
        // resize but never tried have `read` false and drop out here too.
        if (!t.read || addresses.size() < 2)
            continue;
        sym::line_table passed;
        sym::pass_for const pass{addresses.data(), addresses.size()};
        ASSERT_TRUE(sym::read_line_table(&t.unit.unit, sections_of(t.unit.unit.cu), passed, &pass)) << path;
        // The loop below needs this: row i of a pass answers address i, in sorted order.
        ASSERT_EQ(passed.rows.size(), addresses.size());
        ++seen.line_passes;
        for (size_t i = 0; i < addresses.size() && failures < 10; ++i) {
            std::string file, passed_file;
            int line = 0, passed_line = 0;
            bool const found = sym::covering_row(t.table, addresses[i], file, line);
            if (sym::row_answer(passed, passed.rows[i], passed_file, passed_line) != found || passed_file != file
                || passed_line != line) {
                ADD_FAILURE() << path << " at 0x" << std::hex << addresses[i] << ": a pass for " << std::dec
                              << addresses.size() << " addresses gives " << passed_file << ":" << passed_line
                              << ", the table " << file << ":" << line;
                ++failures;
            }
        }
    }
    compare_units(module, path, seen);
}

} // namespace

TEST(IndexedLookups, MatchTheReferenceOverThisProgram)
{
    char program[4096];
    // readlink writes no terminating zero, so one byte is held back for the one set below.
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
    // GCC's own DWARF 5: the readers take every unit and line table.
    EXPECT_EQ(seen.lines_read, seen.in_units);
    // Without this the three equalities that follow would hold for 0 units.
    EXPECT_GT(seen.units, 0u);
    EXPECT_EQ(seen.ranges_read, seen.units);
    EXPECT_EQ(seen.scopes_read, seen.units);
    EXPECT_EQ(seen.dirs_read, seen.units);
    EXPECT_GT(seen.scope_passes, 100u);
    EXPECT_GT(seen.line_passes, 0u);
}

// GoogleTest puts `name` into the test's name, so it must be unique and made of letters, digits
// and underscores.
struct module_case {
    char const* name;
    std::string path;
    char const* missing; // why it may be absent: what to install or build
};

class ModuleLookups : public testing::TestWithParam<module_case> {};

TEST_P(ModuleLookups, MatchTheReference)
{
    module_case const& c = GetParam();
    // The path is empty when loaded_object found no such library in this process.
    if (c.path.empty() || access(c.path.c_str(), R_OK) != 0)
        GTEST_SKIP() << c.name << " is not here: " << c.missing;
    comparison seen;
    std::string skip;
    compare_module(c.path.c_str(), true, seen, skip);
    if (!skip.empty())
        GTEST_SKIP() << skip << ": " << c.missing;
    // Just a floor, as these modules come from various compilers and the readers may leave parts
    // to libdw. The line printed below shows how much they took.
    EXPECT_GT(seen.addresses, 0u);
    EXPECT_GT(seen.with_scopes, 0u);
    EXPECT_GT(seen.symbols_decided, 0u);
    std::printf("%s: lines read for %zu of %zu addresses; of %zu units, ranges read for %zu, scopes for %zu, "
                "compile directories for %zu\n",
                c.name, seen.lines_read, seen.in_units, seen.units, seen.ranges_read, seen.scopes_read,
                seen.dirs_read);
}

namespace {

// The file a loaded object whose name ends in `base` was mapped from.
std::string loaded_object(char const* base)
{
    struct search {
        char const* base;
        std::string path;
    } found{base, std::string()};
    // The callback is a plain C function pointer, so the lambda can capture nothing and reaches
    // `found` through the data pointer.
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto& s = *static_cast<search*>(data);
            char const* const slash = info->dlpi_name != nullptr ? strrchr(info->dlpi_name, '/') : nullptr;
            // Compares the whole last part of the path: libc.so.6 matches /lib/libc.so.6 but not
            // /lib/libc.so.6.1. A name without a slash is passed over.
            if (slash != nullptr && strcmp(slash + 1, s.base) == 0)
                s.path = info->dlpi_name;
            // Zero lets the iteration go on, so with several matches the last one is kept.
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
    // The form names both the directory and the file: gcc_O2 gives gcc_O2/libmatrix_gcc_O2.so
    // below MATRIX_DIR. A form that was not built stays in the list and shows up as a skipped
    // test.
    for (char const* form : {"gcc_O2", "clang_O0", "clang_O2", "clang_dwarf4", "clang_debuglink",
                             "gcc_zlib", "gcc_split", "gcc_split_dwarf4", "clang_split"})
        cases.push_back({form, std::string(MATRIX_DIR) + "/" + form + "/libmatrix_" + form + ".so",
                         "its compiler or tool (clang++, llvm-dwp) is missing"});
    return cases;
}

} // namespace

INSTANTIATE_TEST_SUITE_P(Modules, ModuleLookups, testing::ValuesIn(module_cases()),
                         [](testing::TestParamInfo<module_case> const& info) { return std::string(info.param.name); });
