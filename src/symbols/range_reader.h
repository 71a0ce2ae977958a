// A unit's own address ranges read straight from its range list. libdw's
// dwarf_ranges finds the unit's attributes again for every range; a module
// of many units with a range per function then spends a first lookup there.
#ifndef CALLSNAP_SYMBOLS_RANGE_READER_H
#define CALLSNAP_SYMBOLS_RANGE_READER_H

#include <elfutils/libdw.h>

#include <vector>

#include "symbols/dwarf_bytes.h"
#include "symbols/entry_reader.h"

namespace zelnor {
namespace callsnap {
namespace symbols {

struct address_range {
    Dwarf_Addr low;
    Dwarf_Addr high; // one past the end
};

// Appends each range dwarf_ranges gives for the unit entry `unit`, in its
// order. False, having appended none, for a unit whose ranges need more
// than its list (indexed forms, an address table), which dwarf_ranges then
// reads. `sections` are those of the file holding `unit`. Throws
// std::bad_alloc only.
bool read_unit_ranges(Dwarf_Die* unit, debug_sections const& sections, std::vector<address_range>& out);

// read_unit_ranges once the unit entry's places are read: `ranges` with
// them appended, `none` for a unit without code, `unsure` (nothing
// appended) where their forms need libdw. Throws std::bad_alloc only.
enum class range_answer { ranges, none, unsure };
range_answer ranges_from_places(unit_shape const& shape, unit_places const& places, debug_sections const& sections,
                                std::vector<address_range>& out);

// The list at `offset` in .debug_rnglists (version 5) or .debug_ranges
// (earlier versions), from the base address `base`: read_unit_ranges once
// the unit's attributes are read.
bool read_range_list(debug_sections const& sections, unsigned version, uint64_t offset, unsigned address_size,
                     Dwarf_Addr base, std::vector<address_range>& out);

} // namespace symbols
} // namespace callsnap
} // namespace zelnor

#endif
