// One unit's answers by interval: describe's answer at each boundary of
// the unit, for every address up to the next boundary.
#ifndef CALLSNAP_INDEX_UNIT_INTERVALS_H
#define CALLSNAP_INDEX_UNIT_INTERVALS_H

#include <elfutils/libdwfl.h>

#include <chrono>
#include <vector>

#include "index/index_format.h"
#include "symbols/units.h"

namespace zelnor {
namespace callsnap {
namespace index {

// The module's symbol-table boundaries as DWARF addresses, sorted, each
// once (symbols::symbol_boundaries less the unit list's bias). Throws
// std::bad_alloc only.
std::vector<Dwarf_Addr> symbol_points(Dwfl_Module* module, symbols::unit_list const& units);

using fill_deadline = std::chrono::steady_clock::time_point;

// `unit`'s intervals, their answers added to `builder`: a start at each
// range start of the unit and at each boundary inside its ranges, where
// the answer differs from the one before. False, with `builder` as it was,
// when `deadline` passes first. Throws std::bad_alloc only.
bool unit_intervals(Dwfl_Module* module, symbols::unit_list const& units,
                    std::vector<Dwarf_Addr> const& symbol_boundaries, symbols::unit_at const& unit,
                    index_builder& builder, fill_deadline deadline, std::vector<interval>& out);

} // namespace index
} // namespace callsnap
} // namespace zelnor

#endif
