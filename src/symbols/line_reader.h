// The line-table row that covers an address, found in one pass over the
// unit's line program. libdw's dwarf_getsrclines decodes every row, builds
// its file table and sorts the rows: worth it for a unit asked many times,
// most of a first trace's time for units asked once.
#ifndef CALLSNAP_SYMBOLS_LINE_READER_H
#define CALLSNAP_SYMBOLS_LINE_READER_H

#include <elfutils/libdw.h>

#include <stddef.h>

#include <string>

#include "symbols/dwarf_bytes.h"

namespace zelnor {
namespace callsnap {
namespace symbols {

enum class line_search { found, none, not_read };

// The file (as dwarf_linesrc names it) and line of the row that covers the
// DWARF address `address` in `unit`'s line table, chosen as a search of
// libdw's sorted rows chooses it: `none` where no row covers it, `not_read`
// (nothing set) for a table in a shape this reader does not take on, which
// libdw then reads. `sections` are those of the file holding `unit`.
// Throws std::bad_alloc only.
line_search read_covering_line(Dwarf_Die* unit, debug_sections const& sections, Dwarf_Addr address,
                               std::string& file, int& line);

} // namespace symbols
} // namespace callsnap
} // namespace zelnor

#endif
