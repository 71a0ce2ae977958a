// A unit's line table decoded straight from its line program. libdw's
// dwarf_getsrclines allocates every row on its own, builds its file table
// and sorts the rows through pointers: most of a first trace's time in a
// module of many units. Rows here are plain records, sorted once.
#ifndef CALLSNAP_SYMBOLS_LINE_READER_H
#define CALLSNAP_SYMBOLS_LINE_READER_H

#include <elfutils/libdw.h>

#include <stddef.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "symbols/dwarf_bytes.h"

namespace zelnor {
namespace callsnap {
namespace symbols {

struct line_row {
    Dwarf_Addr address;
    uint32_t file; // end_of_sequence for the row that ends one
    uint32_t line;
};
constexpr uint32_t end_of_sequence = UINT32_MAX;
constexpr uint32_t no_row = UINT32_MAX - 1; // where a pass found no row for an address

struct line_file {
    char const* name; // in the file's sections
    uint64_t directory;
};

struct line_table {
    std::vector<line_row> rows; // in libdw's order: by address, an end of sequence first, then as written
    std::vector<line_file> files;
    std::vector<char const*> directories; // null for an unknown compile directory
};

// Reads `unit`'s line table, whose bytes lie in `sections` (of the file
// holding `unit`); false for a table in a shape this reader does not take
// on (vendor forms, several operations per instruction, a directory out of
// range), which libdw then reads. With `only_for`, keeps of the rows only
// the one covering_row would choose for each of those addresses, in their
// order (file no_row where none): the lookups without storing the table.
// Throws std::bad_alloc only.
bool read_line_table(Dwarf_Die* unit, debug_sections const& sections, line_table& out,
                     pass_for const* only_for = nullptr);

// read_line_table for the table at `offset` in the line section, of a unit
// compiled in `compile_dir` (null when unknown).
bool read_line_program(debug_sections const& sections, uint64_t offset, char const* compile_dir, line_table& out,
                       pass_for const* only_for = nullptr);

// The file (as dwarf_linesrc names it) and line of the row covering the
// DWARF address `address`, chosen as a search of libdw's rows chooses it:
// the last row at or below it, unless that one ends a sequence. False where
// none covers it. Throws std::bad_alloc only.
bool covering_row(line_table const& table, Dwarf_Addr address, std::string& file, int& line);

// The file and line `row` of `table` gives; false for an end of sequence,
// no_row, or a row whose file has no name. Throws std::bad_alloc only.
bool row_answer(line_table const& table, line_row const& row, std::string& file, int& line);

} // namespace symbols
} // namespace callsnap
} // namespace zelnor

#endif
