// What one return address is, read through libdwfl.
#ifndef CALLSNAP_SYMBOLS_DESCRIBE_H
#define CALLSNAP_SYMBOLS_DESCRIBE_H

#include <elfutils/libdwfl.h>
#include <stdint.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "symbols/resolver.h"
#include "symbols/units.h"

namespace zelnor {
namespace callsnap {
namespace symbols {

// The demangled form of a symbol, or the symbol itself. Throws std::bad_alloc only.
std::string demangle(char const* symbol);

// The object, function, file and line at `return_address` (looked up one
// byte back), and one more place per inlined call; empty for an address in
// no object reported to `dwfl`. Throws std::bad_alloc only.
// Through the module's index when it has one that answers (index/), and
// adds to that index what it reads of the DWARF.
frame_symbols describe(Dwfl* dwfl, uintptr_t return_address);

// Tells the units that hold these return addresses that describe will be
// asked for each, so that its first read of a unit answers all of them in
// one pass. Throws std::bad_alloc only.
void expect_describe(Dwfl* dwfl, std::vector<uintptr_t> const& return_addresses);

// Function names by the offset of their entry, for many lookups in one unit;
// and, when `symbol_points` is set (every symbol's start, the byte after
// it, its end and every section's bounds, sorted, less `points_bias`), the
// symbol table's answer by the stretch between two points, where it cannot
// change. Then libdwfl's own search, which reads the whole table each
// time, is not made: where only it can tell, `needs_search` is set and the
// answer is not to be kept.
struct symbol_answer {
    bool found;
    std::string function;
};
struct function_names {
    std::unordered_map<Dwarf_Off, std::string> by_entry;
    std::vector<Dwarf_Addr> const* symbol_points = nullptr;
    Dwarf_Addr points_bias = 0;
    std::unordered_map<Dwarf_Addr, symbol_answer> by_symbol_stretch;
    bool needs_search = false;
};

// describe's places at the module address `pc` itself (no byte back), read
// from `unit`, or from the symbol table alone when `unit` is null (no DWARF
// is opened then). `names` (may be null) keeps the names of the entries
// met, for later calls in the same unit. Throws std::bad_alloc only.
std::vector<source_place> places_at(Dwfl_Module* module, Dwarf_Addr pc, unit_at const* unit, function_names* names);

} // namespace symbols
} // namespace callsnap
} // namespace zelnor

#endif
