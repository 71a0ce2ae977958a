// Units by their own ranges, kept per module as a table sorted by start.
#include "symbols/units.h"

#include "symbols/dwarf_bytes.h"
#include "symbols/entry_reader.h"
#include "symbols/line_reader.h"
#include "symbols/range_reader.h"

#include <dwarf.h>
#include <elfutils/libdw.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace zelnor {
namespace callsnap {
namespace symbols {
namespace {

// The scopes a unit defines outside any function: its functions (in
// namespaces and classes too) and any block directly in it, each range by
// itself, sorted by start. Built at the unit's first lookup, so that a
// lookup reads the entries of one function, not the whole unit.
struct scope_range {
    Dwarf_Addr low;
    Dwarf_Addr high; // one past the end
    size_t order;    // the entry's place in the unit: the first entry that holds an address wins
    int depth;       // how many namespaces and classes deep it lies
    Dwarf_Die entry;
};

struct scope_index {
    std::vector<scope_range> ranges; // by low
    std::vector<Dwarf_Addr> reach;   // the largest high of ranges[0..i]
};

struct line_answer {
    Dwarf_Addr address;
    bool found;
    std::string file;
    int line;
};

struct scope_answer {
    Dwarf_Addr address;
    bool found;
    scope_entry scope;
};

struct unit_record {
    Dwarf_Die unit;
    Dwarf_Die entries;
    bool entries_known = false;
    bool split = false; // entries from a split unit
    std::unique_ptr<scope_index> scopes; // made at the third lookup
    unsigned scope_passes = 0;
    bool scopes_by_libdw = false; // the entries are not in a shape read_unit_scopes takes
    debug_sections const* sections = nullptr; // of the module's DWARF file, which holds `unit`
    std::unique_ptr<debug_sections> split_sections; // of the split unit's file
    std::unique_ptr<line_table> lines; // kept from the third lookup on
    unsigned line_passes = 0;
    bool lines_by_libdw = false; // the table is not in a shape line_table takes
    // The unit entry's line program and compile directory, read from its
    // bytes with its ranges (else at the first need): libdw would decode
    // every abbreviation of the unit to find the unit entry's, which
    // producers often number last.
    bool line_facts_read = false;
    bool line_facts_known = false;
    uint64_t stmt_list = 0;
    char const* comp_dir = nullptr;
    // The addresses a trace will ask next (expect_lookup), answered by the
    // pass that its first lookup here makes, and what that pass found.
    std::vector<Dwarf_Addr> lines_expected, scopes_expected;
    std::vector<line_answer> line_answers;
    std::vector<scope_answer> scope_answers;
};

struct unit_range {
    Dwarf_Addr low;
    Dwarf_Addr high; // one past the end
    size_t unit;     // in unit_table::units
};

// The module's symbols by address, read once: which sized symbols hold an
// address, found by a search instead of libdwfl's pass over the whole table.
// Kept small, its name looked up only for the few that answer: a large
// library has tens of thousands, and each page of them costs a fault in a
// fresh process.
struct symbol_range {
    Dwarf_Addr low;
    Dwarf_Addr high; // one past the end
    int32_t index;   // in libdwfl's numbering
    bool global;
    uint8_t binding; // libdwfl's preference: global over weak over local
};

struct symbol_index {
    std::vector<symbol_range> ranges; // by low
    std::vector<Dwarf_Addr> reach;    // the largest high of ranges[0..i]
    std::vector<Dwarf_Addr> global_labels; // sizeless global symbols, sorted
};

struct unit_table {
    bool has_dwarf = false;
    Dwarf_Addr bias = 0;
    debug_sections sections;
    std::vector<unit_record> units;
    std::vector<unit_range> ranges; // by low
    std::vector<Dwarf_Addr> reach;  // the largest high of ranges[0..i]: overlaps end the search early
};

struct symbol_answer {
    Dwarf_Addr address;
    bool decided;
    std::vector<symbol_range> candidates;
};

// What is kept per module in libdwfl's user data. The units are read only
// when an address needs DWARF: the symbol table alone (and an index that
// answers) opens none of it.
struct module_record {
    bool units_read = false;
    unit_table units;
    std::unique_ptr<symbol_index> symbols; // made at the third lookup
    unsigned symbol_passes = 0;
    std::vector<Dwarf_Addr> symbols_expected; // as unit_record's
    std::vector<symbol_answer> symbol_answers;
    module_attachment attachment;
    ~module_record()
    {
        if (attachment.release != nullptr)
            attachment.release(attachment.data);
    }
};

// Sorts ranges by their start, those of one start kept in their order: a
// radix sort of the starts less the least, 11 bits a pass, as many passes as
// the module's span needs (two for most). A module's symbols and unit
// ranges are thousands, and a comparison sort of them was a good part of a
// first lookup.
template <typename Range>
void radix_sort_by_low(std::vector<Range>& ranges)
{
    constexpr unsigned digit_bits = 11;
    constexpr size_t digits = size_t(1) << digit_bits;
    Dwarf_Addr least = ranges[0].low, most = ranges[0].low;
    for (Range const& range : ranges) {
        least = std::min(least, range.low);
        most = std::max(most, range.low);
    }
    std::vector<Range> sorted(ranges.size());
    std::vector<size_t> next(digits);
    for (unsigned shift = 0; shift < 64 && ((most - least) >> shift) != 0; shift += digit_bits) {
        std::fill(next.begin(), next.end(), 0);
        for (Range const& range : ranges)
            ++next[((range.low - least) >> shift) & (digits - 1)];
        size_t start = 0;
        for (size_t& slot : next)
            start += slot, slot = start - slot;
        for (Range const& range : ranges)
            sorted[next[((range.low - least) >> shift) & (digits - 1)]++] = range;
        ranges.swap(sorted);
    }
}

template <typename Range>
void sort_by_low(std::vector<Range>& ranges, std::vector<Dwarf_Addr>& reach)
{
    auto const by_low = [](Range const& a, Range const& b) { return a.low < b.low; };
    if (ranges.size() < 256)
        std::stable_sort(ranges.begin(), ranges.end(), by_low);
    else if (!std::is_sorted(ranges.begin(), ranges.end(), by_low))
        radix_sort_by_low(ranges);
    reach.reserve(ranges.size());
    for (Range const& range : ranges)
        reach.push_back(std::max(range.high, reach.empty() ? 0 : reach.back()));
}

// The unit's line program and compile directory, where the forms of its
// entry's attributes are read here.
void note_line_facts(unit_record& record, unit_places const& places, debug_sections const& sections)
{
    uint16_t const form = places.stmt_list.form;
    record.line_facts_known = (form == DW_FORM_sec_offset || form == DW_FORM_data4 || form == DW_FORM_data8)
        && string_of(places.comp_dir, sections, record.comp_dir);
    record.stmt_list = places.stmt_list.number;
}

void read_units(Dwfl_Module* module, unit_table* table)
{
    Dwarf* const dwarf = dwfl_module_getdwarf(module, &table->bias);
    if (dwarf == nullptr)
        return;
    table->has_dwarf = true;
    table->sections = find_debug_sections(dwarf_getelf(dwarf));
    Dwarf_CU* cu = nullptr;
    Dwarf_CU* next = nullptr;
    Dwarf_Half version = 0;
    uint8_t type = 0;
    Dwarf_Die unit;
    std::vector<address_range> own;
    // Room for as many ranges as the range sections can hold (an entry
    // takes three bytes at least) and some units' own pairs: only what is
    // filled is touched, where growing would copy a large table through
    // fresh pages.
    size_t const room = table->sections.rnglists.size() / 3 + table->sections.ranges.size() / 8 + 4096;
    table->ranges.reserve(std::min<size_t>(room, size_t(1) << 20));
    while (dwarf_get_units(dwarf, cu, &next, &version, &type, &unit, nullptr) == 0) {
        cu = next;
        if (type != DW_UT_compile && type != DW_UT_skeleton && type != DW_UT_partial)
            continue; // type units hold no code
        size_t const index = table->units.size();
        own.clear();
        unit_shape shape;
        unit_places places;
        bool const places_read = read_unit_shape(&unit, table->sections, shape)
            && read_unit_entry_places(shape, table->sections.abbrev, places);
        if ((!places_read || ranges_from_places(shape, places, table->sections, own) == range_answer::unsure)
            && !read_unit_ranges(&unit, table->sections, own)) {
            Dwarf_Addr base = 0, low = 0, high = 0;
            for (ptrdiff_t at = 0; (at = dwarf_ranges(&unit, at, &base, &low, &high)) > 0;)
                own.push_back({low, high});
        }
        for (address_range const& range : own) {
            if (range.low < range.high)
                table->ranges.push_back({range.low, range.high, index});
        }
        if (table->ranges.size() > 0 && table->ranges.back().unit == index) {
            table->units.emplace_back();
            unit_record& record = table->units.back();
            record.unit = unit;
            record.line_facts_read = places_read;
            if (places_read)
                note_line_facts(record, places, table->sections);
        }
    }
    sort_by_low(table->ranges, table->reach);
}

// The module's record, made empty at the first call; null when libdwfl
// does not know the module.
module_record* record_of(Dwfl_Module* module)
{
    void** user_data = nullptr;
    if (dwfl_module_info(module, &user_data, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) == nullptr)
        return nullptr;
    if (*user_data == nullptr)
        *user_data = new module_record;
    return static_cast<module_record*>(*user_data);
}

unit_table* units_of(Dwfl_Module* module)
{
    module_record* const record = record_of(module);
    if (record == nullptr)
        return nullptr;
    if (!record->units_read) {
        unit_table read;
        read_units(module, &read);
        record->units = std::move(read);
        record->units_read = true;
    }
    return &record->units;
}

// How many namespaces and classes deep functions are looked for.
constexpr int scope_depth = 64;

// Whether an entry has code: dwarf_ranges reads only these two attributes
// of an entry that is no unit, and checking the abbreviation is cheap.
bool may_have_code(Dwarf_Die* die)
{
    return dwarf_hasattr(die, DW_AT_low_pc) || dwarf_hasattr(die, DW_AT_ranges);
}

// Every scope among `parent`'s children that may have code, and inside its
// namespaces and classes, in the order of the entries: the reader's answer
// for a unit in a shape it does not take on.
void walk_scopes(Dwarf_Die* parent, int depth, std::vector<scope_entry>& out, size_t& order)
{
    Dwarf_Die child;
    if (depth > scope_depth || dwarf_child(parent, &child) != 0)
        return;
    do {
        int const tag = dwarf_tag(&child);
        if (is_scope_tag(tag)) {
            size_t const own = order++;
            if (may_have_code(&child))
                out.push_back({child, own, depth, false, 0, 0});
        } else if (is_container_tag(tag)) {
            walk_scopes(&child, depth + 1, out, order);
        }
    } while (dwarf_siblingof(&child, &child) == 0);
}

debug_sections const& entry_sections(unit_record const& record)
{
    return record.split ? *record.split_sections : *record.sections;
}

scope_index* index_scopes(unit_record& record)
{
    std::vector<scope_entry> found;
    Dwarf_Die* const entries = &record.entries;
    if (record.scopes_by_libdw || !read_unit_scopes(entries, entry_sections(record), scope_depth, found)) {
        found.clear();
        size_t order = 0;
        walk_scopes(entries, 0, found, order);
    }
    std::unique_ptr<scope_index> index(new scope_index);
    for (scope_entry& scope : found) {
        if (scope.range_known) {
            if (scope.low < scope.high)
                index->ranges.push_back({scope.low, scope.high, scope.order, scope.depth, scope.entry});
            continue;
        }
        Dwarf_Addr base = 0, low = 0, high = 0;
        for (ptrdiff_t at = 0; (at = dwarf_ranges(&scope.entry, at, &base, &low, &high)) > 0;) {
            if (low < high)
                index->ranges.push_back({low, high, scope.order, scope.depth, scope.entry});
        }
    }
    sort_by_low(index->ranges, index->reach);
    return index.release();
}

// Looks among `parent`'s children for one holding `address`, and on into
// it: inside a function, its blocks, inlined calls and local classes are few.
bool find_scopes(Dwarf_Die* parent, Dwarf_Addr address, std::vector<Dwarf_Die>& path, int depth)
{
    Dwarf_Die child;
    if (depth > 64 || dwarf_child(parent, &child) != 0)
        return false;
    do {
        int const tag = dwarf_tag(&child);
        if (is_scope_tag(tag)) {
            if (may_have_code(&child) && dwarf_haspc(&child, address) == 1) {
                path.push_back(child);
                find_scopes(&child, address, path, depth + 1);
                return true;
            }
        } else if (is_container_tag(tag)) {
            if (find_scopes(&child, address, path, depth + 1))
                return true;
        }
    } while (dwarf_siblingof(&child, &child) == 0);
    return false;
}

// The addresses one pass is for: `address` and those expected, sorted,
// without repeats, at most a pass's worth (the others are asked later).
std::vector<Dwarf_Addr> pass_addresses(Dwarf_Addr address, std::vector<Dwarf_Addr>& expected)
{
    expected.push_back(address);
    std::sort(expected.begin(), expected.end());
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
    std::vector<Dwarf_Addr> addresses;
    if (expected.size() > max_pass_addresses) {
        addresses = {address};
        expected.erase(std::find(expected.begin(), expected.end(), address));
    } else {
        addresses.swap(expected);
    }
    return addresses;
}

// An answer an earlier pass found for `address`, taken out.
template <typename Answer>
bool take_answer(std::vector<Answer>& answers, Dwarf_Addr address, Answer& out)
{
    for (size_t i = 0; i < answers.size(); ++i) {
        if (answers[i].address == address) {
            out = std::move(answers[i]);
            answers.erase(answers.begin() + static_cast<ptrdiff_t>(i));
            return true;
        }
    }
    return false;
}

// How many answers a unit keeps for lookups that never came (a trace cut
// short): past this, they are dropped.
constexpr size_t answers_kept = 4 * max_pass_addresses;

// The first of `found`, in the unit's order, whose ranges hold `address`.
scope_entry* first_holding(std::vector<scope_entry>& found, Dwarf_Addr address)
{
    for (scope_entry& scope : found) {
        if (scope.range_known) {
            if (scope.low <= address && address < scope.high)
                return &scope;
            continue;
        }
        Dwarf_Addr base = 0, low = 0, high = 0;
        for (ptrdiff_t at = 0; (at = dwarf_ranges(&scope.entry, at, &base, &low, &high)) > 0;) {
            if (low <= address && address < high)
                return &scope;
        }
    }
    return nullptr;
}

// One pass over the unit's entries for `address` and those expected; false
// where the reader does not take the unit.
bool pass_scopes(unit_record& record, Dwarf_Addr address, scope_answer& answer)
{
    ++record.scope_passes;
    std::vector<Dwarf_Addr> const addresses = pass_addresses(address, record.scopes_expected);
    pass_for const pass{addresses.data(), addresses.size()};
    std::vector<scope_entry> found;
    if (!read_unit_scopes(&record.entries, entry_sections(record), scope_depth, found, &pass)) {
        record.scopes_by_libdw = true;
        return false;
    }
    if (record.scope_answers.size() + addresses.size() > answers_kept)
        record.scope_answers.clear();
    for (Dwarf_Addr const one : addresses) {
        scope_entry* const first = first_holding(found, one);
        scope_answer const got{one, first != nullptr, first != nullptr ? *first : scope_entry{}};
        if (one == address)
            answer = got;
        else
            record.scope_answers.push_back(got);
    }
    return true;
}

} // namespace

std::vector<Dwarf_Die> scopes_at(unit_at const& unit, Dwarf_Addr address)
{
    std::vector<Dwarf_Die> path;
    auto* const record = static_cast<unit_record*>(unit.record);
    if (record == nullptr)
        return path;
    // As with lines, a unit asked once or twice (most, in a first trace) is
    // read only up to the entries that answer, keeping nothing.
    scope_answer answer{address, false, {}};
    if (take_answer(record->scope_answers, address, answer)
        || (record->scopes == nullptr && record->scope_passes < 2 && !record->scopes_by_libdw
            && pass_scopes(*record, address, answer))) {
        if (answer.found) {
            path.push_back(answer.scope.entry);
            find_scopes(&answer.scope.entry, address, path, answer.scope.depth + 1);
        }
        return path;
    }
    if (record->scopes == nullptr) {
        record->scopes.reset(index_scopes(*record));
        record->scopes_expected.clear();
    }
    scope_index const& index = *record->scopes;
    auto const after = std::upper_bound(index.ranges.begin(), index.ranges.end(), address,
                                        [](Dwarf_Addr a, scope_range const& range) { return a < range.low; });
    scope_range const* first = nullptr;
    for (size_t i = static_cast<size_t>(after - index.ranges.begin()); i > 0 && index.reach[i - 1] > address; --i) {
        scope_range const& range = index.ranges[i - 1];
        if (address < range.high && (first == nullptr || range.order < first->order))
            first = &range;
    }
    if (first == nullptr)
        return path;
    Dwarf_Die entry = first->entry;
    path.push_back(entry);
    find_scopes(&entry, address, path, first->depth + 1);
    return path;
}

namespace {

void fill_unit_at(unit_table& table, size_t ordinal, unit_at& found)
{
    unit_record& record = table.units[ordinal];
    if (!record.entries_known) {
        // A skeleton's functions are in its split unit (a .dwo file),
        // opened only now that an address needs it.
        record.entries = record.unit;
        uint8_t type = 0;
        Dwarf_Die split;
        if (dwarf_cu_info(record.unit.cu, nullptr, &type, nullptr, &split, nullptr, nullptr, nullptr) == 0
            && type == DW_UT_skeleton && split.addr != nullptr) {
            record.entries = split;
            record.split = true;
            Dwarf* const split_dwarf = dwarf_cu_getdwarf(split.cu);
            record.split_sections.reset(
                new debug_sections(find_debug_sections(split_dwarf != nullptr ? dwarf_getelf(split_dwarf) : nullptr)));
        }
        record.sections = &table.sections;
        record.entries_known = true;
    }
    found.unit = record.unit;
    found.entries = record.entries;
    found.bias = table.bias;
    found.record = &record;
    found.ordinal = ordinal;
    found.split = record.split;
}

} // namespace

bool find_unit(Dwfl_Module* module, Dwarf_Addr pc, unit_at& found)
{
    unit_table* const units = units_of(module);
    if (units == nullptr)
        return false;
    unit_table& table = *units;
    Dwarf_Addr const address = pc - table.bias; // modulo: a bias may be "negative"

    auto const after = std::upper_bound(table.ranges.begin(), table.ranges.end(), address,
                                        [](Dwarf_Addr a, unit_range const& range) { return a < range.low; });
    for (size_t i = static_cast<size_t>(after - table.ranges.begin()); i > 0 && table.reach[i - 1] > address; --i) {
        unit_range const& range = table.ranges[i - 1];
        if (address >= range.high)
            continue;
        fill_unit_at(table, range.unit, found);
        return true;
    }
    return false;
}

namespace {

uint8_t binding_rank(GElf_Sym const& symbol)
{
    switch (GELF_ST_BIND(symbol.st_info)) {
    case STB_GLOBAL:
        return 3;
    case STB_WEAK:
        return 2;
    case STB_LOCAL:
        return 1;
    default:
        return 0;
    }
}

// Each symbol libdwfl's own search considers, in its order: `sized` for
// one with a size, `label` for a global one without.
template <typename Sized, typename Label>
void each_symbol(Dwfl_Module* module, Sized const& sized, Label const& label)
{
    int const count = dwfl_module_getsymtab(module);
    int const first_global = dwfl_module_getsymtab_first_global(module);
    if (count <= 0 || first_global < 0)
        return;
    for (int i = 1; i < count; ++i) {
        GElf_Sym symbol;
        GElf_Addr value = 0;
        GElf_Word section = 0;
        char const* const name = dwfl_module_getsym_info(module, i, &symbol, &value, &section, nullptr, nullptr);
        int const type = GELF_ST_TYPE(symbol.st_info);
        if (name == nullptr || name[0] == '\0' || symbol.st_shndx == SHN_UNDEF || type == STT_SECTION
            || type == STT_FILE || type == STT_TLS)
            continue;
        bool const global = first_global == 0 || i >= first_global;
        if (symbol.st_size != 0)
            sized(symbol_range{value, value + symbol.st_size, i, global, binding_rank(symbol)});
        else if (global)
            label(value);
    }
}

symbol_index* read_symbols(Dwfl_Module* module)
{
    std::unique_ptr<symbol_index> index(new symbol_index);
    int const count = dwfl_module_getsymtab(module);
    index->ranges.reserve(count > 0 ? static_cast<size_t>(count) : 0);
    each_symbol(
        module, [&](symbol_range const& range) { index->ranges.push_back(range); },
        [&](Dwarf_Addr value) { index->global_labels.push_back(value); });
    sort_by_low(index->ranges, index->reach);
    std::sort(index->global_labels.begin(), index->global_labels.end());
    return index.release();
}

// libdwfl picks among the sized symbols that hold the address (`holding`,
// in its order); it searches the locals only when no global one holds it,
// and not at all when a global label lies exactly at the address.
bool decide(std::vector<symbol_range> const& holding, bool label_at, std::vector<symbol_range>& candidates)
{
    bool any_global = false;
    for (symbol_range const& range : holding)
        any_global = any_global || range.global;
    if (holding.empty() || (!any_global && label_at))
        return false;
    for (symbol_range const& range : holding) {
        if (range.global || !any_global)
            candidates.push_back(range);
    }
    return true;
}

// One pass over the symbol table for `pc` and the addresses expected: no
// table kept, nothing sorted, for the first lookups of a module.
void pass_symbols(Dwfl_Module* module, module_record& record, Dwarf_Addr pc, symbol_answer& answer)
{
    ++record.symbol_passes;
    std::vector<Dwarf_Addr> const pcs = pass_addresses(pc, record.symbols_expected);
    std::vector<std::vector<symbol_range>> holding(pcs.size());
    std::vector<bool> label_at(pcs.size());
    auto const first_at_or_after = [&](Dwarf_Addr value) {
        return static_cast<size_t>(std::lower_bound(pcs.begin(), pcs.end(), value) - pcs.begin());
    };
    each_symbol(
        module,
        [&](symbol_range const& range) {
            for (size_t i = first_at_or_after(range.low); i < pcs.size() && pcs[i] < range.high; ++i)
                holding[i].push_back(range);
        },
        [&](Dwarf_Addr value) {
            size_t const i = first_at_or_after(value);
            if (i < pcs.size() && pcs[i] == value)
                label_at[i] = true;
        });
    if (record.symbol_answers.size() + pcs.size() > answers_kept)
        record.symbol_answers.clear();
    for (size_t i = 0; i < pcs.size(); ++i) {
        symbol_answer got{pcs[i], false, {}};
        got.decided = decide(holding[i], label_at[i], got.candidates);
        if (pcs[i] == pc)
            answer = std::move(got);
        else
            record.symbol_answers.push_back(std::move(got));
    }
}

} // namespace

namespace {

// The sized symbols among which libdwfl picks at `pc`, in its order; false
// when its answer may be another symbol.
bool candidates_at(Dwfl_Module* module, Dwarf_Addr pc, std::vector<symbol_range>& candidates)
{
    candidates.clear();
    module_record* const record = record_of(module);
    if (record == nullptr)
        return false;
    // As with lines and scopes: the first lookups (of a whole trace) cost a
    // pass each; the third sorts the table, for the many to come.
    if (record->symbols == nullptr) {
        symbol_answer answer{pc, false, {}};
        bool const answered = take_answer(record->symbol_answers, pc, answer);
        if (answered || record->symbol_passes < 2) {
            if (!answered)
                pass_symbols(module, *record, pc, answer);
            candidates = std::move(answer.candidates);
            return answer.decided;
        }
        record->symbols.reset(read_symbols(module));
        record->symbols_expected.clear();
        record->symbol_answers.clear();
    }
    symbol_index const& index = *record->symbols;
    auto const after = std::upper_bound(index.ranges.begin(), index.ranges.end(), pc,
                                        [](Dwarf_Addr a, symbol_range const& range) { return a < range.low; });
    std::vector<symbol_range> holding;
    for (size_t i = static_cast<size_t>(after - index.ranges.begin()); i > 0 && index.reach[i - 1] > pc; --i) {
        symbol_range const& range = index.ranges[i - 1];
        if (pc < range.high)
            holding.push_back(range);
    }
    std::sort(holding.begin(), holding.end(),
              [](symbol_range const& a, symbol_range const& b) { return a.index < b.index; });
    return decide(holding, std::binary_search(index.global_labels.begin(), index.global_labels.end(), pc),
                  candidates);
}

// The symbol's name, as read_symbols took it.
char const* name_of(Dwfl_Module* module, symbol_range const& range)
{
    GElf_Sym symbol;
    GElf_Addr value = 0;
    return dwfl_module_getsym_info(module, range.index, &symbol, &value, nullptr, nullptr, nullptr);
}

} // namespace

void expect_symbol_lookup(Dwfl_Module* module, Dwarf_Addr pc)
{
    module_record* const record = record_of(module);
    if (record != nullptr && record->symbols == nullptr && record->symbol_passes < 2
        && record->symbols_expected.size() < answers_kept)
        record->symbols_expected.push_back(pc);
}

bool sized_symbols_at(Dwfl_Module* module, Dwarf_Addr pc, std::vector<char const*>& names)
{
    names.clear();
    std::vector<symbol_range> candidates;
    if (!candidates_at(module, pc, candidates))
        return false;
    for (symbol_range const& range : candidates)
        names.push_back(name_of(module, range));
    return true;
}

char const* sized_symbol_chosen_at(Dwfl_Module* module, Dwarf_Addr pc)
{
    std::vector<symbol_range> candidates;
    if (!candidates_at(module, pc, candidates))
        return nullptr;
    // libdwfl's own preference, in table order: a later start, else a
    // stronger binding; at the same start, a smaller size of no weaker
    // binding, or the same size or smaller of a stronger one; else the first.
    symbol_range const* chosen = nullptr;
    for (symbol_range const& candidate : candidates) {
        symbol_range const* const range = &candidate;
        if (chosen == nullptr || chosen->low < range->low || chosen->binding < range->binding)
            chosen = range;
        else if (chosen->low == range->low
                 && ((chosen->high - chosen->low > range->high - range->low && chosen->binding <= range->binding)
                     || (chosen->high - chosen->low >= range->high - range->low && chosen->binding < range->binding)))
            chosen = range;
    }
    return chosen != nullptr ? name_of(module, *chosen) : nullptr;
}

Dwarf_Line* covering_line(Dwarf_Die* unit, Dwarf_Addr address)
{
    Dwarf_Lines* lines = nullptr;
    size_t count = 0;
    if (dwarf_getsrclines(unit, &lines, &count) != 0)
        return nullptr;
    // Rows are sorted by address, an end of sequence before a row at the
    // same address: the last row at or below the address covers it unless
    // it ends a sequence.
    size_t low = 0, high = count;
    while (low < high) {
        size_t const middle = low + (high - low) / 2;
        Dwarf_Addr row = 0;
        if (dwarf_lineaddr(dwarf_onesrcline(lines, middle), &row) != 0)
            return nullptr;
        if (row <= address)
            low = middle + 1;
        else
            high = middle;
    }
    if (low == 0)
        return nullptr;
    Dwarf_Line* const line = dwarf_onesrcline(lines, low - 1);
    bool ends = true;
    if (line == nullptr || dwarf_lineendsequence(line, &ends) != 0 || ends)
        return nullptr;
    return line;
}

namespace {

unit_record& with_line_facts(unit_record& record)
{
    if (record.line_facts_read)
        return record;
    record.line_facts_read = true;
    unit_shape shape;
    unit_places places;
    if (read_unit_shape(&record.unit, *record.sections, shape)
        && read_unit_entry_places(shape, record.sections->abbrev, places))
        note_line_facts(record, places, *record.sections);
    return record;
}

bool read_unit_lines(unit_record& record, line_table& out, pass_for const* only_for)
{
    if (with_line_facts(record).line_facts_known)
        return read_line_program(*record.sections, record.stmt_list, record.comp_dir, out, only_for);
    return read_line_table(&record.unit, *record.sections, out, only_for);
}

} // namespace

void expect_lookup(unit_at const& unit, Dwarf_Addr address)
{
    auto* const record = static_cast<unit_record*>(unit.record);
    if (record == nullptr)
        return;
    if (record->lines == nullptr && !record->lines_by_libdw && record->line_passes < 2
        && record->lines_expected.size() < answers_kept)
        record->lines_expected.push_back(address);
    if (record->scopes == nullptr && !record->scopes_by_libdw && record->scope_passes < 2
        && record->scopes_expected.size() < answers_kept)
        record->scopes_expected.push_back(address);
}

bool unit_compile_dir(unit_at const& unit, char const*& dir)
{
    auto* const record = static_cast<unit_record*>(unit.record);
    if (record == nullptr || !with_line_facts(*record).line_facts_known)
        return false;
    dir = record->comp_dir;
    return true;
}

bool line_at(unit_at const& unit, Dwarf_Addr address, std::string& file, int& line)
{
    auto* const record = static_cast<unit_record*>(unit.record);
    Dwarf_Die line_unit = unit.unit;
    // A unit asked once or twice (most, in a first trace) costs a pass over
    // its program each time, keeping nothing, and a pass answers what the
    // trace will ask next in the unit too; a unit asked more keeps its
    // table, which costs about three passes to build.
    line_answer answer{address, false, std::string(), 0};
    if (record != nullptr && take_answer(record->line_answers, address, answer)) {
        file = std::move(answer.file);
        line = answer.line;
        return answer.found;
    }
    if (record != nullptr && record->lines == nullptr && !record->lines_by_libdw) {
        std::unique_ptr<line_table> table(new line_table);
        bool const once = record->line_passes < 2;
        record->line_passes += once;
        std::vector<Dwarf_Addr> const addresses
            = once ? pass_addresses(address, record->lines_expected) : std::vector<Dwarf_Addr>();
        pass_for const pass{addresses.data(), addresses.size()};
        if (!read_unit_lines(*record, *table, once ? &pass : nullptr)) {
            record->lines_by_libdw = true;
            record->lines_expected.clear();
        } else if (once) {
            if (record->line_answers.size() + addresses.size() > answers_kept)
                record->line_answers.clear();
            bool found = false;
            for (size_t i = 0; i < addresses.size(); ++i) {
                line_answer got{addresses[i], false, std::string(), 0};
                got.found = row_answer(*table, table->rows[i], got.file, got.line);
                if (addresses[i] != address) {
                    record->line_answers.push_back(std::move(got));
                    continue;
                }
                found = got.found;
                file = std::move(got.file);
                line = got.line;
            }
            return found;
        } else {
            record->lines = std::move(table);
            record->lines_expected.clear();
        }
    }
    if (record != nullptr && record->lines != nullptr)
        return covering_row(*record->lines, address, file, line);
    Dwarf_Line* const row = covering_line(&line_unit, address);
    char const* const name = row != nullptr ? dwarf_linesrc(row, nullptr, nullptr) : nullptr;
    if (name == nullptr || dwarf_lineno(row, &line) != 0)
        return false;
    file = name;
    return true;
}

module_attachment* module_attachment_of(Dwfl_Module* module)
{
    module_record* const record = record_of(module);
    return record != nullptr ? &record->attachment : nullptr;
}

bool module_units(Dwfl_Module* module, unit_list& out)
{
    out = unit_list();
    unit_table* const table = units_of(module);
    if (table == nullptr || !table->has_dwarf)
        return false;
    out.bias = table->bias;
    out.unit_count = table->units.size();
    out.ranges.reserve(table->ranges.size());
    for (unit_range const& range : table->ranges)
        out.ranges.push_back({range.low, range.high, range.unit});
    for (unit_record const& record : table->units)
        out.offsets.push_back(dwarf_dieoffset(const_cast<Dwarf_Die*>(&record.unit)));
    return true;
}

bool unit_by_ordinal(Dwfl_Module* module, size_t ordinal, unit_at& found)
{
    unit_table* const table = units_of(module);
    if (table == nullptr || ordinal >= table->units.size())
        return false;
    fill_unit_at(*table, ordinal, found);
    return true;
}

namespace {

// Every range of every scope under `parent`, at any depth, and of the
// scopes inside namespaces and classes: all that scopes_at may test.
void scope_boundaries(Dwarf_Die* parent, int depth, std::vector<Dwarf_Addr>& out)
{
    Dwarf_Die child;
    if (depth > 256 || dwarf_child(parent, &child) != 0)
        return;
    do {
        int const tag = dwarf_tag(&child);
        if (is_scope_tag(tag)) {
            if (may_have_code(&child)) {
                Dwarf_Addr base = 0, low = 0, high = 0;
                for (ptrdiff_t at = 0; (at = dwarf_ranges(&child, at, &base, &low, &high)) > 0;) {
                    out.push_back(low);
                    out.push_back(high);
                }
            }
            scope_boundaries(&child, depth + 1, out);
        } else if (is_container_tag(tag)) {
            scope_boundaries(&child, depth + 1, out);
        }
    } while (dwarf_siblingof(&child, &child) == 0);
}

} // namespace

void unit_boundaries(unit_at const& unit, std::vector<Dwarf_Addr>& out)
{
    Dwarf_Die line_unit = unit.unit;
    Dwarf_Lines* lines = nullptr;
    size_t count = 0;
    if (dwarf_getsrclines(&line_unit, &lines, &count) == 0) {
        for (size_t i = 0; i < count; ++i) {
            Dwarf_Addr row = 0;
            if (dwarf_lineaddr(dwarf_onesrcline(lines, i), &row) == 0)
                out.push_back(row);
        }
    }
    Dwarf_Die entries = unit.entries;
    scope_boundaries(&entries, 0, out);
}

void symbol_boundaries(Dwfl_Module* module, std::vector<Dwarf_Addr>& out)
{
    // Every symbol's start, the byte after it (a label exactly at an
    // address changes libdwfl's choice there) and its end.
    int const count = dwfl_module_getsymtab(module);
    for (int i = 1; i < count; ++i) {
        GElf_Sym symbol;
        GElf_Addr value = 0;
        if (dwfl_module_getsym_info(module, i, &symbol, &value, nullptr, nullptr, nullptr) == nullptr)
            continue;
        out.push_back(value);
        out.push_back(value + 1);
        out.push_back(value + symbol.st_size);
    }
    // libdwfl takes a sizeless symbol only within the address's section.
    Dwarf_Addr bias = 0;
    Elf* const elf = dwfl_module_getelf(module, &bias);
    for (Elf_Scn* section = nullptr; elf != nullptr && (section = elf_nextscn(elf, section)) != nullptr;) {
        GElf_Shdr header;
        if (gelf_getshdr(section, &header) == nullptr || (header.sh_flags & SHF_ALLOC) == 0)
            continue;
        out.push_back(header.sh_addr + bias);
        out.push_back(header.sh_addr + header.sh_size + bias);
    }
}

void forget_units(void* user_data) noexcept
{
    delete static_cast<module_record*>(user_data);
}

namespace {

int forget_module_units(Dwfl_Module*, void** user_data, char const*, Dwarf_Addr, void*) noexcept
{
    forget_units(*user_data);
    *user_data = nullptr;
    return DWARF_CB_OK;
}

} // namespace

void forget_all_units(Dwfl* dwfl) noexcept
{
    dwfl_getmodules(dwfl, forget_module_units, nullptr, 0);
}

} // namespace symbols
} // namespace callsnap
} // namespace zelnor
