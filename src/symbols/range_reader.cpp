// The lists as dwarf_ranges reads them: DWARF 5's .debug_rnglists entries
// that carry their addresses, and DWARF 2 to 4's .debug_ranges pairs, both
// from the unit's base address (its DW_AT_low_pc).
#include "symbols/range_reader.h"

#include "symbols/entry_reader.h"

#include <dwarf.h>

namespace zelnor {
namespace callsnap {
namespace symbols {
namespace {

// `base` is a copy, so a base address entry changes it only for the rest of this list.
bool read_rnglist(uint8_t const* at, uint8_t const* end, unsigned address_size, Dwarf_Addr base,
                  std::vector<address_range>& out)
{
    for (;;) {
        // Only DW_RLE_end_of_list ends a list well; running out of bytes fails, even after ranges
        // were appended.
        if (at >= end)
            return false;
        uint64_t first = 0, second = 0;
        switch (*at++) {
        case DW_RLE_end_of_list:
            return true;
        case DW_RLE_offset_pair:
            if (!read_uleb(at, end, first) || !read_uleb(at, end, second))
                return false;
            // Both numbers are offsets from the current base: with base 0x1000, the pair 0x10,
            // 0x20 gives 0x1010 to 0x1020.
            out.push_back({base + first, base + second});
            break;
        case DW_RLE_base_address:
            if (!read_fixed(at, end, address_size, base))
                return false;
            break;
        case DW_RLE_start_end:
            if (!read_fixed(at, end, address_size, first) || !read_fixed(at, end, address_size, second))
                return false;
            // These are whole addresses, so the base is not added.
            out.push_back({first, second});
            break;
        case DW_RLE_start_length:
            if (!read_fixed(at, end, address_size, first) || !read_uleb(at, end, second))
                return false;
            // The second number is a length: start 0x2000 and length 0x30 end at 0x2030.
            out.push_back({first, first + second});
            break;
        default: // indexed addresses, or not a list
            return false;
        }
    }
}

bool read_ranges(uint8_t const* at, uint8_t const* end, unsigned address_size, Dwarf_Addr base,
                 std::vector<address_range>& out)
{
    // The largest address of the unit's size, which in a pair's first place marks a new base.
    // read_range_list lets only sizes 4 and 8 through, so the other case is 4.
    uint64_t const selects_base = address_size == 8 ? ~uint64_t(0) : 0xffffffffu;
    for (;;) {
        uint64_t first = 0, second = 0;
        if (!read_fixed(at, end, address_size, first) || !read_fixed(at, end, address_size, second))
            return false;
        // Only two zeros end the list; a pair starting at 0 with a nonzero end is a range at the
        // base itself.
        if (first == 0 && second == 0)
            return true;
        if (first == selects_base)
            base = second;
        else
            out.push_back({base + first, base + second});
    }
}

} // namespace

range_answer ranges_from_places(unit_shape const& shape, unit_places const& places, debug_sections const& sections,
                                std::vector<address_range>& out)
{
    using answer = range_answer;
    // DW_AT_entry_pc and DW_AT_GNU_ranges_base may affect how libdw reads the list, and a low
    // address in another form is not a plain address here. Each `unsure` is returned with nothing
    // left in `out`, so the caller can try another way.
    if (places.other_base || (places.low.form != 0 && places.low.form != DW_FORM_addr))
        return answer::unsure;
    bool const has_low = places.low.form == DW_FORM_addr;
    Dwarf_Addr const low = places.low.number;
    switch (places.high.form) {
    // No high address: the ranges come from the list below, if there is one. When a high address
    // is present the list is not looked at.
    case 0:
        break;
    case DW_FORM_addr:
        if (!has_low)
            return answer::unsure;
        out.push_back({low, places.high.number});
        return answer::ranges;
    // A constant is a length from the low address: low 0x1000 and high 0x40 give 0x1000 to 0x1040.
    case DW_FORM_data1:
    case DW_FORM_data2:
    case DW_FORM_data4:
    case DW_FORM_data8:
    case DW_FORM_udata:
        if (!has_low)
            return answer::unsure;
        out.push_back({low, low + places.high.number});
        return answer::ranges;
    default:
        return answer::unsure;
    }
    if (places.ranges.form == 0)
        return answer::none; // no high address and no list: no code
    if (places.ranges.form != DW_FORM_sec_offset)
        return answer::unsure;
    return read_range_list(sections, shape.version, places.ranges.number, shape.address_size, has_low ? low : 0, out)
        ? answer::ranges
        : answer::unsure;
}

bool read_unit_ranges(Dwarf_Die* unit, debug_sections const& sections, std::vector<address_range>& out)
{
    unit_shape shape;
    unit_places places;
    // Both `none` and `ranges` settle the matter, so a unit without code returns true with nothing
    // appended. After `unsure`, libdw's view of the attributes is used below.
    if (read_unit_shape(unit, sections, shape) && read_unit_entry_places(shape, sections.abbrev, places)
        && ranges_from_places(shape, places, sections, out) != range_answer::unsure)
        return true;
    // The unit's attributes in one pass, the first of each name as
    // dwarf_attr finds it.
    struct found_attributes {
        Dwarf_Attribute low, high, ranges;
        bool has_low = false, has_high = false, has_ranges = false, other_base = false;
    } found;
    // Captures nothing, so that it converts to the plain function pointer dwarf_getattrs takes;
    // the results travel through `data`. It always returns DWARF_CB_OK, so the walk goes on to the
    // last attribute.
    auto const note = [](Dwarf_Attribute* attribute, void* data) {
        auto& f = *static_cast<found_attributes*>(data);
        switch (dwarf_whatattr(attribute)) {
        case DW_AT_low_pc:
            if (!f.has_low)
                f.low = *attribute, f.has_low = true;
            break;
        case DW_AT_high_pc:
            if (!f.has_high)
                f.high = *attribute, f.has_high = true;
            break;
        case DW_AT_ranges:
            if (!f.has_ranges)
                f.ranges = *attribute, f.has_ranges = true;
            break;
        case DW_AT_entry_pc:
        case DW_AT_GNU_ranges_base: // split DWARF 4, whose offsets libdw adjusts
            f.other_base = true;
            break;
        default:
            break;
        }
        return static_cast<int>(DWARF_CB_OK);
    };
    // dwarf_getattrs returns 1 once it has visited all the attributes; anything else means they
    // were not all seen.
    if (dwarf_getattrs(unit, note, &found, 0) != 1)
        return false;
    Dwarf_Addr low = 0, high = 0;
    // Narrower than found.has_low: the attribute must also yield an address. The difference
    // between the two is tested again before the list is read.
    bool const has_low = found.has_low && dwarf_formaddr(&found.low, &low) == 0;
    // One range of its own comes first, as dwarf_ranges takes it: a high
    // address, or a length past the low one.
    if (has_low && found.has_high) {
        Dwarf_Word length = 0;
        // The address form is tried first, then a constant as a length: low 0x1000 and length 0x40
        // set high to 0x1040. If neither fits, the list is tried.
        bool const has_high = dwarf_formaddr(&found.high, &high) == 0
            || (dwarf_formudata(&found.high, &length) == 0 && (high = low + length, true));
        if (has_high) {
            out.push_back({low, high});
            return true;
        }
    }
    Dwarf_Word offset = 0;
    uint8_t address_size = 0;
    Dwarf_Half version = 0;
    Dwarf_Die unit_entry;
    if (!found.has_ranges || dwarf_whatform(&found.ranges) != DW_FORM_sec_offset
        || dwarf_formudata(&found.ranges, &offset) != 0
        || dwarf_cu_info(unit->cu, &version, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) != 0
        || dwarf_diecu(unit, &unit_entry, &address_size, nullptr) == nullptr)
        return false;
    // The base: the unit's low address, else 0.
    if (found.other_base || (found.has_low && !has_low))
        return false;
    // A false has_low here means the unit has no DW_AT_low_pc at all, since one that gave no
    // address was refused above.
    Dwarf_Addr const base = has_low ? low : 0;
    return read_range_list(sections, version, offset, address_size, base, out);
}

bool read_range_list(debug_sections const& sections, unsigned version, uint64_t offset, unsigned address_size,
                     Dwarf_Addr base, std::vector<address_range>& out)
{
    // The version picks both the section and the decoder below; the two must agree, as the
    // encodings have nothing in common.
    byte_span const list = version >= 5 ? sections.rnglists : sections.ranges;
    if (!sections.usable || list.begin == nullptr || offset >= static_cast<uint64_t>(list.end - list.begin)
        || (address_size != 4 && address_size != 8))
        return false;
    // A list can fail after some of its ranges were appended. Cutting back to this size drops
    // those and keeps what the caller already had, which the `unsure` answer of ranges_from_places
    // relies on.
    size_t const before = out.size();
    bool const read = version >= 5 ? read_rnglist(list.begin + offset, list.end, address_size, base, out)
                                   : read_ranges(list.begin + offset, list.end, address_size, base, out);
    if (!read)
        out.resize(before);
    return read;
}

} // namespace symbols
} // namespace callsnap
} // namespace zelnor
