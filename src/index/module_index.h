// A module's index as describe uses it: answers kept on disk by build-id,
// filled one compile unit at a time, so that a later process names a frame
// without opening the module's DWARF. The index holds describe's own
// answers, constant between the unit's boundaries (line rows, scope ranges,
// symbol and section ends), so its answers are describe's exactly.
// Everything here runs under the caller's lock (the resolver's state lock,
// or callsnap-symbolize's one thread).
#ifndef CALLSNAP_INDEX_MODULE_INDEX_H
#define CALLSNAP_INDEX_MODULE_INDEX_H

#include <elfutils/libdwfl.h>
#include <stdint.h>

#include <vector>

#include "index/unit_intervals.h"
#include "symbols/resolver.h"
#include "symbols/units.h"

namespace zelnor {
namespace callsnap {
namespace index {

// describe's places at `pc` from the module's index (loaded from its file
// at the module's first lookup), when the index tells: true for an address
// of an indexed unit, and for one in no unit at all (named from the symbol
// table, without DWARF). `load_bias` is the module's. Throws std::bad_alloc only.
bool places_from_index(Dwfl_Module* module, Dwarf_Addr load_bias, Dwarf_Addr pc,
                       std::vector<symbols::source_place>& places);

// Whether places_from_index would answer at `pc`, answering nothing and
// counting nothing. Throws std::bad_alloc only.
bool index_answers(Dwfl_Module* module, Dwarf_Addr load_bias, Dwarf_Addr pc);

// After describe read the DWARF for an address in `unit` (null: in no
// unit): that unit's intervals, or for no unit the module's unit table,
// are added to the module's index at the next write_pending_indexes.
// Throws std::bad_alloc only.
void remember_unit(Dwfl_Module* module, symbols::unit_at const* unit);

// Indexes the units remembered since the last call, until `deadline` (a
// unit not done by then is kept as far as it got, for a later process to
// go on with), and writes each module's index that gained any: as the
// process ends (the resolver), once a log is named (callsnap-symbolize).
void write_pending_indexes(Dwfl* dwfl, fill_deadline deadline) noexcept;

// Indexing a unit costs more than naming an address in it, so it is done
// off the path of any trace, as the process ends, and for at most as long
// as naming took: the index fills over the processes that follow. A
// process that named in under 5 ms fills nothing: its DWARF is cheap to
// read, the index would not pay. CALLSNAP_INDEX_FILL=all lifts both bounds
// (tests, and an index filled on purpose); CALLSNAP_INDEX_FILL=none only
// reads the index (a crash report's names child: the dying process waits).
// Either way the answers are the same.
constexpr std::chrono::milliseconds worth_filling{5};
fill_deadline fill_deadline_after(std::chrono::steady_clock::duration naming_time) noexcept;

// Indexes every unit of the module and writes the file; false when the
// module gets no index (no build-id, no DWARF, no directory) or the write
// failed. Throws std::bad_alloc only.
bool index_whole_module(Dwfl_Module* module);

// Counts for checks: answers given from an index, files refused on reading,
// units indexed, files written.
struct index_activity {
    unsigned long answered = 0;
    unsigned long refused = 0;
    unsigned long units_indexed = 0; // filled to their end
    unsigned long units_filled = 0;  // filled some way, to their end or not
    unsigned long written = 0;
};
extern index_activity activity;

} // namespace index
} // namespace callsnap
} // namespace zelnor

#endif
