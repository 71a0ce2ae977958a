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

// `unit`'s intervals from the boundary `from` on, appended to `out`, their
// answers added to `builder`: a start at each range start of the unit and
// at each boundary inside its ranges, where the answer differs from the one
// before. False when `deadline` passes first (a few boundaries are always
// done), with `stopped_at` the first boundary not done. Throws
// std::bad_alloc only.
bool unit_intervals(Dwfl_Module* module, symbols::unit_list const& units,
                    std::vector<Dwarf_Addr> const& symbol_boundaries, symbols::unit_at const& unit,
                    index_builder& builder, fill_deadline deadline, Dwarf_Addr from, std::vector<interval>& out,
                    Dwarf_Addr& stopped_at);

} // namespace index
} // namespace callsnap
} // namespace zelnor

#endif
