// The compile unit and the line-table row that cover an address, found by
// the units' own address ranges: clang writes no .debug_aranges by default,
// and libdw (before 0.191) looks units up by that table only.
#ifndef CALLSNAP_SYMBOLS_UNITS_H
#define CALLSNAP_SYMBOLS_UNITS_H

#include <elfutils/libdwfl.h>

#include <string>
#include <vector>

namespace zelnor {
namespace callsnap {
namespace symbols {

struct unit_at {
    Dwarf_Die unit;    // holds the line table (a skeleton for split DWARF)
    Dwarf_Die entries; // holds the functions and scopes (the split unit, when found)
    Dwarf_Addr bias;   // module address minus DWARF address
    void* record;      // what the module's table keeps of the unit
    size_t ordinal;    // the unit's place in the module's list, the same in every process
    bool split;        // the entries come from a split unit (a .dwo file)
};

// The unit whose ranges hold the module address `pc`. The first call for a
// module reads every unit's ranges once and keeps them in the module's
// user data, which forget_units releases. Throws std::bad_alloc only.
bool find_unit(Dwfl_Module* module, Dwarf_Addr pc, unit_at& found);

// The row of `unit`'s line table whose range holds the DWARF address
// `address`; null in a gap between sequences or outside them.
Dwarf_Line* covering_line(Dwarf_Die* unit, Dwarf_Addr address);

// The file (as dwarf_linesrc names it) and line of the row covering the
// DWARF address `address` in `unit`'s line table; false where none does. A
// unit's first call reads its table (into the unit's record), through libdw
// only where line_table does not take it. Throws std::bad_alloc only.
bool line_at(unit_at const& unit, Dwarf_Addr address, std::string& file, int& line);

// Tells `unit` that a lookup of the DWARF address `address` will follow
// (the rest of a trace being named): the first pass over its line program
// or its entries then answers that one too. Throws std::bad_alloc only.
void expect_lookup(unit_at const& unit, Dwarf_Addr address);

// The unit's compile directory (null for none) as dwarf_formstring gives
// it, read from the unit entry's bytes; false where only libdw can tell.
bool unit_compile_dir(unit_at const& unit, char const*& dir);

// The entries whose ranges hold the DWARF address `address` in `unit`'s
// entries, outermost first: subprograms, lexical blocks and inlined
// subroutines, looked for inside namespaces and classes too (clang defines
// functions there; libdw's dwarf_getscopes prunes them). Where several hold
// it, the first entry of the unit does. The unit's first call indexes its
// functions by address, kept with its table. Throws std::bad_alloc only.
std::vector<Dwarf_Die> scopes_at(unit_at const& unit, Dwarf_Addr address);

// The names of the sized symbols whose ranges hold the module address
// `pc`, among which dwfl_module_addrinfo chooses its answer; false when its
// answer may be another symbol (none holds `pc`, or only local ones and a
// global label lies at `pc`). The first call for a module reads its symbol
// table into the module's user data, and none of its DWARF. Throws
// std::bad_alloc only.
bool sized_symbols_at(Dwfl_Module* module, Dwarf_Addr pc, std::vector<char const*>& names);

// Tells the module that sized_symbols_at will be asked at `pc` (the rest
// of a trace being named): its first pass over the symbol table then
// answers that one too. Throws std::bad_alloc only.
void expect_symbol_lookup(Dwfl_Module* module, Dwarf_Addr pc);

// The sized symbol dwfl_module_addrinfo answers at `pc`, chosen among
// sized_symbols_at's by libdwfl's own preference without its pass over the
// whole table; null where sized_symbols_at is false. Filling the index
// takes it where the names differ (a C library's aliases); checked against
// libdwfl's answers over whole modules by the index's tests.
char const* sized_symbol_chosen_at(Dwfl_Module* module, Dwarf_Addr pc);

// The module's units as find_unit searches them: each range by itself, in
// DWARF addresses (module address = DWARF address + bias), in the order
// find_unit searches. False for a module without DWARF.
struct unit_span {
    Dwarf_Addr low;
    Dwarf_Addr high; // one past the end
    size_t unit;     // ordinal
};
struct unit_list {
    Dwarf_Addr bias = 0;
    size_t unit_count = 0;
    std::vector<unit_span> ranges;   // by low
    std::vector<Dwarf_Off> offsets;  // each unit's offset in .debug_info, by ordinal
};
bool module_units(Dwfl_Module* module, unit_list& out);

// The unit with this ordinal, as find_unit gives it. Throws std::bad_alloc only.
bool unit_by_ordinal(Dwfl_Module* module, size_t ordinal, unit_at& found);

// The DWARF addresses at which what `unit` says of an address may change:
// each row of its line table and each end of every scope's ranges.
// Unsorted, with repeats. Throws std::bad_alloc only.
void unit_boundaries(unit_at const& unit, std::vector<Dwarf_Addr>& out);

// The module addresses at which the symbol-table name may change: each
// symbol's start, the byte after it and its end, and each allocated
// section's ends. Throws std::bad_alloc only.
void symbol_boundaries(Dwfl_Module* module, std::vector<Dwarf_Addr>& out);

// A slot of the module's user data for another part (the index), released
// with the module by `release`. Null when libdwfl does not know the module.
struct module_attachment {
    void* data = nullptr;
    void (*release)(void*) noexcept = nullptr;
};
module_attachment* module_attachment_of(Dwfl_Module* module);

// Releases what find_unit kept in a module's user data: for each module
// libdwfl removes (dwfl_report_end's callback), and for every module before
// dwfl_end.
void forget_units(void* user_data) noexcept;
void forget_all_units(Dwfl* dwfl) noexcept;

} // namespace symbols
} // namespace callsnap
} // namespace zelnor

#endif
