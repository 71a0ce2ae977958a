// A unit's scopes outside functions, read straight from the bytes of its
// entries. libdw's walk of a whole unit (dwarf_child, dwarf_siblingof,
// dwarf_tag, each through its locked abbreviation table) is most of a first
// lookup's time in a large unit; this reader decodes the unit's
// abbreviations once and skips every entry by its forms.
#ifndef CALLSNAP_SYMBOLS_ENTRY_READER_H
#define CALLSNAP_SYMBOLS_ENTRY_READER_H

#include <dwarf.h>
#include <elfutils/libdw.h>

#include "symbols/dwarf_bytes.h"

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace zelnor {
namespace callsnap {
namespace symbols {

// The entries that hold code and may nest (subprograms, inlined calls,
// blocks), and those that functions are defined in (namespaces, classes).
inline bool is_scope_tag(int tag)
{
    return tag == DW_TAG_subprogram || tag == DW_TAG_inlined_subroutine || tag == DW_TAG_lexical_block
        || tag == DW_TAG_try_block || tag == DW_TAG_catch_block;
}

inline bool is_container_tag(int tag)
{
    return tag == DW_TAG_namespace || tag == DW_TAG_class_type || tag == DW_TAG_structure_type
        || tag == DW_TAG_union_type;
}

// A scope entry (subprogram, inlined subroutine, lexical, try or catch
// block) among the unit's children or inside its namespaces and classes.
struct scope_entry {
    Dwarf_Die entry;
    size_t order; // its place among all such entries, in the unit's order
    int depth;    // how many namespaces and classes deep it lies
    // Its one range as dwarf_ranges gives it, read with the entry when its
    // DW_AT_low_pc is an address and DW_AT_high_pc an address or a length;
    // otherwise (DW_AT_ranges, other forms) unknown here.
    bool range_known;
    Dwarf_Addr low;
    Dwarf_Addr high;
};

// Appends the scope entries that may have code (DW_AT_low_pc or
// DW_AT_ranges), in the unit's order, looking into namespaces and classes at
// most `max_depth` deep: the entries libdw's walk finds. `sections` are
// those of the file holding `entries`. False, having
// appended none, when the unit is in a shape this reader does not take on
// (an unknown form, bytes out of bounds, a compressed section): the caller
// then walks it with libdw. With `only_for`, for those lookups: of the
// entries whose range is known, appends only the first that holds each
// address, and stops once each has one; those whose range is unknown
// before that are appended.
bool read_unit_scopes(Dwarf_Die* entries, debug_sections const& sections, int max_depth,
                      std::vector<scope_entry>& out, pass_for const* only_for = nullptr);

// A unit's bytes and sizes, as its header gives them.
struct unit_shape {
    byte_span bytes;             // the whole unit, its header included
    Dwarf_Off offset = 0;        // of its header in the section
    uint8_t const* first = nullptr; // its unit entry
    uint8_t address_size = 0;
    uint8_t offset_size = 0;
    Dwarf_Half version = 0;
    Dwarf_Off abbrev_offset = 0; // of its abbreviations in `abbrev`
};

// read_unit_scopes once the unit's header is read, without libdw: the
// entries appended belong to `cu`.
bool read_shaped_unit_scopes(unit_shape const& shape, byte_span abbrev, Dwarf_CU* cu, int max_depth,
                             std::vector<scope_entry>& out, pass_for const* only_for = nullptr);

// What a unit entry's attributes say of where its code and lines lie: the
// first DW_AT_low_pc, DW_AT_high_pc, DW_AT_ranges, DW_AT_stmt_list and
// DW_AT_comp_dir, each with its form (0 when absent), and whether
// DW_AT_entry_pc or DW_AT_GNU_ranges_base is there.
struct unit_places {
    struct value {
        uint16_t form = 0;
        uint64_t number = 0;           // the value for fixed and LEB128 forms
        uint8_t const* bytes = nullptr; // where it is written
    };
    value low, high, ranges, stmt_list, comp_dir;
    bool other_base = false;
};

// The string `value` names, for an inline string or one in .debug_str or
// .debug_line_str of `sections`; null for none. False for another form.
bool string_of(unit_places::value const& value, debug_sections const& sections, char const*& out);

// Reads the unit entry's places. Producers that number abbreviations by use
// give the unit entry's the last code, so libdw's table, which decodes
// every abbreviation up to the one asked for, costs a whole table per unit;
// this steps over the others. False for bytes it does not take on.
bool read_unit_entry_places(unit_shape const& shape, byte_span abbrev, unit_places& out);

// The shape of the unit holding `entries`; false where its bytes are not
// those of `sections`.
bool read_unit_shape(Dwarf_Die* entries, debug_sections const& sections, unit_shape& shape);

} // namespace symbols
} // namespace callsnap
} // namespace zelnor

#endif
