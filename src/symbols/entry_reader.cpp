// The unit's bytes are libdw's own (the section data it reads, decompressed
// already); only their layout is decoded here. Anything unexpected gives
// up on the whole unit, so that an odd file is walked as libdw walks it.
#include "symbols/entry_reader.h"

#include "symbols/dwarf_bytes.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <vector>

namespace zelnor {
namespace callsnap {
namespace symbols {
namespace {

struct attribute_spec {
    uint16_t name;
    uint16_t form;
    uint8_t size; // of a form whose size does not depend on its value, else variable_size
};

constexpr uint32_t absent = UINT32_MAX;
constexpr uint8_t variable_size = UINT8_MAX;

enum class entry_kind : uint8_t { unused, other, scope, container };

struct abbreviation {
    entry_kind kind = entry_kind::unused;
    bool children = false;
    bool has_code = false; // DW_AT_low_pc or DW_AT_ranges among its attributes
    uint32_t first = 0;    // in unit_layout::attributes
    uint32_t count = 0;
    // Where every form has one size: the attributes' bytes, and where in
    // them the sibling, low and high addresses lie (absent when not there).
    uint32_t fixed_size = absent;
    uint32_t sibling_at = absent, low_at = absent, high_at = absent;
    uint16_t low_form = 0, high_form = 0;
    uint8_t sibling_size = 0, low_size = 0, high_size = 0;
};

struct unit_layout {
    byte_span bytes;
    uint8_t address_size = 0;
    uint8_t offset_size = 0;
    Dwarf_Half version = 0;
    std::vector<abbreviation> abbreviations; // by code; kind unused for a code not defined
    std::vector<attribute_spec> attributes;
};

// What an entry's attributes say of its place and its code.
struct entry_values {
    uint64_t sibling;      // a unit offset, or UINT64_MAX
    uint16_t low_form, high_form;
    uint64_t low, high;    // as written, for their forms
};

constexpr uint64_t code_gap = 4096;
constexpr size_t deepest_nesting = 1 << 16;

// The bytes of a form whose size does not depend on its value; 0 with
// `fixed` false for the others.
unsigned fixed_size_of(unit_layout const& layout, unsigned form, bool& fixed)
{
    fixed = true;
    switch (form) {
    case DW_FORM_flag_present:
    case DW_FORM_implicit_const:
        return 0;
    case DW_FORM_data1:
    case DW_FORM_ref1:
    case DW_FORM_flag:
    case DW_FORM_strx1:
    case DW_FORM_addrx1:
        return 1;
    case DW_FORM_data2:
    case DW_FORM_ref2:
    case DW_FORM_strx2:
    case DW_FORM_addrx2:
        return 2;
    case DW_FORM_strx3:
    case DW_FORM_addrx3:
        return 3;
    case DW_FORM_data4:
    case DW_FORM_ref4:
    case DW_FORM_ref_sup4:
    case DW_FORM_strx4:
    case DW_FORM_addrx4:
        return 4;
    case DW_FORM_data8:
    case DW_FORM_ref8:
    case DW_FORM_ref_sig8:
    case DW_FORM_ref_sup8:
        return 8;
    case DW_FORM_data16:
        return 16;
    case DW_FORM_addr:
        return layout.address_size;
    case DW_FORM_ref_addr:
        return layout.version == 2 ? layout.address_size : layout.offset_size;
    case DW_FORM_strp:
    case DW_FORM_line_strp:
    case DW_FORM_sec_offset:
    case DW_FORM_strp_sup:
    case DW_FORM_GNU_ref_alt:
    case DW_FORM_GNU_strp_alt:
        return layout.offset_size;
    default:
        fixed = false;
        return 0;
    }
}

// Reads one value: the number it holds for the fixed forms and LEB128
// ones, nothing for strings and blocks. False for a form not known here.
bool read_value(unit_layout const& layout, unsigned form, uint8_t const*& at, uint8_t const* end, bool indirect_allowed,
                uint64_t& value)
{
    value = 0;
    bool fixed = false;
    unsigned const size = fixed_size_of(layout, form, fixed);
    if (fixed) {
        if (size > static_cast<uint64_t>(end - at))
            return false;
        if (size <= 8)
            value = read_little(at, size);
        at += size;
        return true;
    }
    uint64_t length = 0;
    switch (form) {
    case DW_FORM_sdata:
    case DW_FORM_udata:
    case DW_FORM_ref_udata:
    case DW_FORM_strx:
    case DW_FORM_addrx:
    case DW_FORM_loclistx:
    case DW_FORM_rnglistx:
    case DW_FORM_GNU_addr_index:
    case DW_FORM_GNU_str_index:
        return read_uleb(at, end, value);
    case DW_FORM_string: {
        auto const* const nul = static_cast<uint8_t const*>(memchr(at, 0, static_cast<size_t>(end - at)));
        return nul != nullptr && (at = nul + 1, true);
    }
    case DW_FORM_block1:
        return at < end && (length = *at++, skip(at, end, length));
    case DW_FORM_block2:
        return end - at >= 2 && (length = read_little(at, 2), at += 2, skip(at, end, length));
    case DW_FORM_block4:
        return end - at >= 4 && (length = read_little(at, 4), at += 4, skip(at, end, length));
    case DW_FORM_block:
    case DW_FORM_exprloc:
        return read_uleb(at, end, length) && skip(at, end, length);
    case DW_FORM_indirect: {
        uint64_t actual = 0;
        return indirect_allowed && read_uleb(at, end, actual) && actual <= 0xffff
            && read_value(layout, static_cast<unsigned>(actual), at, end, false, value);
    }
    default:
        return false;
    }
}

bool is_reference(unsigned form)
{
    return form == DW_FORM_ref1 || form == DW_FORM_ref2 || form == DW_FORM_ref4 || form == DW_FORM_ref8
        || form == DW_FORM_ref_udata;
}


// The size of each form below 0x80 (variable_size for those whose values
// say), for one unit's address and offset sizes: a table, as a unit's
// abbreviations name thousands of forms.
struct form_sizes {
    uint8_t size[0x80];
};

form_sizes sizes_for(unit_layout const& layout)
{
    form_sizes out;
    for (unsigned form = 0; form < 0x80; ++form) {
        bool fixed = false;
        unsigned const size = fixed_size_of(layout, form, fixed);
        out.size[form] = fixed ? static_cast<uint8_t>(size) : variable_size;
    }
    return out;
}

// Where an abbreviation whose forms all have fixed sizes holds the
// attributes read_attributes keeps: the first of each, as dwarf_attr finds
// it. `at` is the attribute's place among the fixed bytes.
void note_fixed_attribute(abbreviation& entry, attribute_spec spec, uint32_t at)
{
    uint8_t const value_size = static_cast<uint8_t>(std::min<unsigned>(spec.size, 8));
    if (spec.name == DW_AT_sibling && entry.sibling_at == absent && is_reference(spec.form))
        entry.sibling_at = at, entry.sibling_size = value_size;
    else if (spec.name == DW_AT_low_pc && entry.low_at == absent)
        entry.low_at = at, entry.low_form = spec.form, entry.low_size = value_size;
    else if (spec.name == DW_AT_high_pc && entry.high_at == absent)
        entry.high_at = at, entry.high_form = spec.form, entry.high_size = value_size;
}

bool read_abbreviations(byte_span section, Dwarf_Off offset, unit_layout& layout)
{
    if (offset >= section.size())
        return false;
    form_sizes const sizes = sizes_for(layout);
    uint8_t const* at = section.begin + offset;
    uint8_t const* const end = section.end;
    layout.abbreviations.reserve(256);
    layout.attributes.reserve(2048);
    for (;;) {
        uint64_t code = 0, tag = 0;
        if (!read_uleb(at, end, code))
            return false;
        if (code == 0)
            return true;
        // Producers number abbreviations from 1 up; a far code would only
        // make the table large.
        if (code > layout.abbreviations.size() + code_gap || !read_uleb(at, end, tag) || at == end)
            return false;
        if (code >= layout.abbreviations.size())
            layout.abbreviations.resize(code + 1);
        abbreviation& entry = layout.abbreviations[code];
        if (entry.kind != entry_kind::unused || tag == 0 || tag > 0xffff)
            return false;
        entry.kind = is_scope_tag(static_cast<int>(tag))   ? entry_kind::scope
            : is_container_tag(static_cast<int>(tag)) ? entry_kind::container
                                                      : entry_kind::other;
        entry.children = *at++ == DW_CHILDREN_yes;
        entry.first = static_cast<uint32_t>(layout.attributes.size());
        uint32_t fixed_bytes = 0;
        bool all_fixed = true;
        for (;;) {
            uint64_t name = 0, form = 0;
            if (end - at >= 2 && (at[0] | at[1]) < 0x80) {
                name = at[0], form = at[1]; // most names and forms take a byte
                at += 2;
            } else if (!read_uleb(at, end, name) || !read_uleb(at, end, form)) {
                return false;
            }
            if (name == 0 && form == 0)
                break;
            if (name > 0xffff || form > 0xffff)
                return false;
            if (form == DW_FORM_implicit_const && !skip_leb(at, end))
                return false;
            entry.has_code = entry.has_code || name == DW_AT_low_pc || name == DW_AT_ranges;
            bool fixed = form < 0x80;
            uint8_t size = fixed ? sizes.size[form] : 0;
            if (!fixed)
                size = static_cast<uint8_t>(fixed_size_of(layout, static_cast<unsigned>(form), fixed));
            attribute_spec const spec{static_cast<uint16_t>(name), static_cast<uint16_t>(form),
                                      fixed && size != variable_size ? size : variable_size};
            layout.attributes.push_back(spec);
            if (all_fixed && spec.size != variable_size) {
                note_fixed_attribute(entry, spec, fixed_bytes);
                fixed_bytes += spec.size;
            } else {
                all_fixed = false;
            }
        }
        entry.count = static_cast<uint32_t>(layout.attributes.size()) - entry.first;
        entry.fixed_size = all_fixed ? fixed_bytes : absent;
    }
}

// Steps over an entry's attributes, keeping what entry_values holds.
bool read_attributes(unit_layout const& layout, abbreviation const& entry, uint8_t const*& at, entry_values& out)
{
    out = {UINT64_MAX, 0, 0, 0, 0};
    uint8_t const* const end = layout.bytes.end;
    if (entry.fixed_size != absent) {
        if (entry.fixed_size > static_cast<uint64_t>(end - at))
            return false;
        if (entry.sibling_at != absent)
            out.sibling = read_little(at + entry.sibling_at, entry.sibling_size);
        if (entry.low_at != absent)
            out.low_form = entry.low_form, out.low = read_little(at + entry.low_at, entry.low_size);
        if (entry.high_at != absent)
            out.high_form = entry.high_form, out.high = read_little(at + entry.high_at, entry.high_size);
        at += entry.fixed_size;
        return true;
    }
    for (uint32_t i = entry.first; i < entry.first + entry.count; ++i) {
        attribute_spec const spec = layout.attributes[i];
        uint64_t value = 0;
        if (spec.size != variable_size) {
            // Most attributes: the value is read only where it is kept.
            if (spec.size > static_cast<uint64_t>(end - at))
                return false;
            if (spec.size <= 8 && (spec.name == DW_AT_sibling || spec.name == DW_AT_low_pc || spec.name == DW_AT_high_pc))
                value = read_little(at, spec.size);
            at += spec.size;
        } else if (!read_value(layout, spec.form, at, end, true, value)) {
            return false;
        }
        if (spec.name == DW_AT_sibling && out.sibling == UINT64_MAX && is_reference(spec.form))
            out.sibling = value;
        else if (spec.name == DW_AT_low_pc && out.low_form == 0)
            out.low_form = spec.form, out.low = value;
        else if (spec.name == DW_AT_high_pc && out.high_form == 0)
            out.high_form = spec.form, out.high = value;
    }
    return true;
}

// The range dwarf_ranges gives first for an entry with both addresses, where
// their forms need nothing but the entry (no address table).
bool direct_range(entry_values const& values, Dwarf_Addr& low, Dwarf_Addr& high)
{
    if (values.low_form != DW_FORM_addr)
        return false;
    low = values.low;
    switch (values.high_form) {
    case DW_FORM_addr:
        high = values.high;
        return true;
    case DW_FORM_data1:
    case DW_FORM_data2:
    case DW_FORM_data4:
    case DW_FORM_data8:
    case DW_FORM_udata:
        high = low + values.high;
        return true;
    default:
        return false;
    }
}

abbreviation const* abbreviation_of(unit_layout const& layout, uint64_t code)
{
    if (code >= layout.abbreviations.size() || layout.abbreviations[code].kind == entry_kind::unused)
        return nullptr;
    return &layout.abbreviations[code];
}

// One list of sibling entries being read: its entries are indexed
// (children of the unit, a namespace or a class) or only stepped over.
struct nesting {
    bool indexed;
    int depth;
};

// Which of the pass's addresses [low, high) holds, a bit each.
uint64_t held_by(pass_for const& pass, Dwarf_Addr low, Dwarf_Addr high)
{
    uint64_t held = 0;
    for (size_t i = std::lower_bound(pass.addresses, pass.addresses + pass.count, low) - pass.addresses;
         i < pass.count && pass.addresses[i] < high; ++i)
        held |= uint64_t(1) << i;
    return held;
}

bool read_scopes(uint8_t const* first, Dwarf_CU* cu, unit_layout const& layout, int max_depth,
                 pass_for const* only_for, std::vector<scope_entry>& out)
{
    // The pass's addresses no entry known to hold them has been met for.
    uint64_t unanswered = only_for == nullptr ? 0
        : only_for->count >= 64               ? ~uint64_t(0)
                                              : (uint64_t(1) << only_for->count) - 1;
    uint8_t const* at = first;
    uint8_t const* const end = layout.bytes.end;
    uint64_t code = 0;
    entry_values values;
    abbreviation const* unit = nullptr;
    if (!read_uleb(at, end, code) || (unit = abbreviation_of(layout, code)) == nullptr
        || !read_attributes(layout, *unit, at, values))
        return false;
    if (!unit->children)
        return true;
    std::vector<nesting> open{{true, 0}};
    size_t order = 0;
    while (!open.empty()) {
        uint8_t const* const start = at;
        if (at < end && *at < 0x80)
            code = *at++; // most codes take one byte
        else if (!read_uleb(at, end, code))
            return false;
        if (code == 0) {
            open.pop_back();
            continue;
        }
        abbreviation const* const entry = abbreviation_of(layout, code);
        if (entry == nullptr || !read_attributes(layout, *entry, at, values))
            return false;
        nesting const here = open.back();
        bool index_children = false;
        if (here.indexed && entry->kind == entry_kind::scope) {
            size_t const own = order++;
            if (entry->has_code) {
                // The entry as libdw's dwarf_child makes one: its bytes and
                // unit, the abbreviation looked up when first needed. The
                // same as dwarf_offdie's, without its search for the unit.
                Dwarf_Die die{};
                die.addr = const_cast<uint8_t*>(start);
                die.cu = cu;
                scope_entry scope{die, own, here.depth, false, 0, 0};
                scope.range_known = direct_range(values, scope.low, scope.high);
                uint64_t const holds
                    = scope.range_known && only_for != nullptr ? held_by(*only_for, scope.low, scope.high) : 0;
                if (!scope.range_known || only_for == nullptr || (holds & unanswered) != 0)
                    out.push_back(scope);
                unanswered &= ~holds;
                if (only_for != nullptr && unanswered == 0)
                    return true; // no later entry can come first
            }
        } else if (here.indexed && entry->kind == entry_kind::container) {
            index_children = here.depth < max_depth;
        }
        if (!entry->children)
            continue;
        uint64_t const sibling = values.sibling;
        if (!index_children && sibling != UINT64_MAX) {
            // The producer's pointer past the children, as libdw follows it.
            if (sibling > static_cast<uint64_t>(end - layout.bytes.begin) || layout.bytes.begin + sibling <= start)
                return false;
            at = layout.bytes.begin + sibling;
            continue;
        }
        if (open.size() >= deepest_nesting)
            return false;
        open.push_back({index_children, index_children ? here.depth + 1 : here.depth});
    }
    return true;
}

// The layout of a unit in a shape the readers take on.
bool layout_of(unit_shape const& shape, unit_layout& layout)
{
    if ((shape.address_size != 4 && shape.address_size != 8) || (shape.offset_size != 4 && shape.offset_size != 8)
        || shape.first < shape.bytes.begin || shape.first >= shape.bytes.end)
        return false;
    layout.bytes = shape.bytes;
    layout.address_size = shape.address_size;
    layout.offset_size = shape.offset_size;
    layout.version = shape.version;
    return true;
}

} // namespace

bool read_shaped_unit_scopes(unit_shape const& shape, byte_span abbrev, Dwarf_CU* cu, int max_depth,
                             std::vector<scope_entry>& out, pass_for const* only_for)
{
    if (only_for != nullptr && (only_for->count == 0 || only_for->count > max_pass_addresses))
        return false;
    unit_layout layout;
    if (!layout_of(shape, layout))
        return false;
    size_t const before = out.size();
    if (read_abbreviations(abbrev, shape.abbrev_offset, layout) && read_scopes(shape.first, cu, layout, max_depth, only_for, out))
        return true;
    out.resize(before);
    return false;
}

namespace {

// Steps over one abbreviation's attribute list.
bool skip_attribute_specs(uint8_t const*& at, uint8_t const* end)
{
    for (;;) {
        uint64_t name = 0, form = 0;
        if (end - at >= 2 && (at[0] | at[1]) < 0x80)
            name = at[0], form = at[1], at += 2; // most names and forms take a byte
        else if (!read_uleb(at, end, name) || !read_uleb(at, end, form))
            return false;
        if (name == 0 && form == 0)
            return true;
        if (form == DW_FORM_implicit_const && !skip_leb(at, end))
            return false;
    }
}

// The attribute list of abbreviation `code`, found by stepping over the
// others without decoding them.
bool find_attribute_specs(byte_span section, Dwarf_Off offset, uint64_t code, uint8_t const*& specs)
{
    if (offset >= section.size())
        return false;
    uint8_t const* at = section.begin + offset;
    for (uint64_t seen = 0;; ++seen) {
        uint64_t this_code = 0, tag = 0;
        if (!read_uleb(at, section.end, this_code) || this_code == 0 || seen > code + code_gap
            || !read_uleb(at, section.end, tag) || at == section.end)
            return false;
        ++at; // children
        if (this_code == code) {
            specs = at;
            return true;
        }
        if (!skip_attribute_specs(at, section.end))
            return false;
    }
}

} // namespace

bool read_unit_shape(Dwarf_Die* entries, debug_sections const& sections, unit_shape& shape)
{
    Dwarf* const dwarf = dwarf_cu_getdwarf(entries->cu);
    if (dwarf == nullptr || !sections.usable)
        return false;
    shape.offset = dwarf_dieoffset(entries) - dwarf_cuoffset(entries);
    Dwarf_Off next = 0;
    size_t header_size = 0;
    if (dwarf_next_unit(dwarf, shape.offset, &next, &header_size, &shape.version, &shape.abbrev_offset,
                        &shape.address_size, &shape.offset_size, nullptr, nullptr)
        != 0)
        return false;
    byte_span const info = sections.info;
    shape.first = static_cast<uint8_t const*>(entries->addr);
    Dwarf_Off const into = dwarf_cuoffset(entries);
    if (!info.holds(shape.first) || next <= shape.offset || into > static_cast<uint64_t>(shape.first - info.begin)
        || next - shape.offset > static_cast<uint64_t>(info.end - (shape.first - into)))
        return false;
    shape.bytes.begin = shape.first - into;
    shape.bytes.end = shape.bytes.begin + (next - shape.offset);
    return true;
}

bool read_unit_entry_places(unit_shape const& shape, byte_span abbrev, unit_places& out)
{
    out = unit_places();
    unit_layout layout;
    if (!layout_of(shape, layout))
        return false;
    uint8_t const* at = shape.first;
    uint64_t code = 0;
    uint8_t const* specs = nullptr;
    if (!read_uleb(at, shape.bytes.end, code) || !find_attribute_specs(abbrev, shape.abbrev_offset, code, specs))
        return false;
    for (;;) {
        uint64_t name = 0, form = 0, value = 0;
        if (!read_uleb(specs, abbrev.end, name) || !read_uleb(specs, abbrev.end, form) || form > 0xffff)
            return false;
        if (name == 0 && form == 0)
            return true;
        uint8_t const* const bytes = at;
        int64_t constant = 0;
        if (form == DW_FORM_implicit_const ? !read_sleb(specs, abbrev.end, constant)
                                           : !read_value(layout, static_cast<unsigned>(form), at, shape.bytes.end,
                                                         true, value))
            return false;
        if (form == DW_FORM_implicit_const)
            value = static_cast<uint64_t>(constant);
        unit_places::value* const slot = name == DW_AT_low_pc ? &out.low
            : name == DW_AT_high_pc                          ? &out.high
            : name == DW_AT_ranges                           ? &out.ranges
            : name == DW_AT_stmt_list                        ? &out.stmt_list
            : name == DW_AT_comp_dir                         ? &out.comp_dir
                                                             : nullptr;
        if (slot != nullptr && slot->form == 0)
            *slot = {static_cast<uint16_t>(form), value, bytes};
        out.other_base = out.other_base || name == DW_AT_entry_pc || name == DW_AT_GNU_ranges_base;
    }
}

bool string_of(unit_places::value const& value, debug_sections const& sections, char const*& out)
{
    out = nullptr;
    byte_span section;
    switch (value.form) {
    case 0:
        return true;
    case DW_FORM_string: // read_value found its end
        out = reinterpret_cast<char const*>(value.bytes);
        return true;
    case DW_FORM_strp:
        section = sections.str;
        break;
    case DW_FORM_line_strp:
        section = sections.line_str;
        break;
    default:
        return false;
    }
    if (value.number >= section.size() || memchr(section.begin + value.number, 0, section.size() - value.number) == nullptr)
        return false;
    out = reinterpret_cast<char const*>(section.begin + value.number);
    return true;
}

bool read_unit_scopes(Dwarf_Die* entries, debug_sections const& sections, int max_depth, std::vector<scope_entry>& out,
                      pass_for const* only_for)
{
    unit_shape shape;
    return read_unit_shape(entries, sections, shape)
        && read_shaped_unit_scopes(shape, sections.abbrev, entries->cu, max_depth, out, only_for);
}

} // namespace symbols
} // namespace callsnap
} // namespace zelnor
