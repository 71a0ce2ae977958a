// The lists as dwarf_ranges reads them: DWARF 5's .debug_rnglists entries
// that carry their addresses, and DWARF 2 to 4's .debug_ranges pairs, both
// from the unit's base address (its DW_AT_low_pc).
#include "symbols/range_reader.h"

#include <dwarf.h>

namespace zelnor {
namespace callsnap {
namespace symbols {
namespace {

bool read_rnglist(uint8_t const* at, uint8_t const* end, unsigned address_size, Dwarf_Addr base,
                  std::vector<address_range>& out)
{
    for (;;) {
        if (at >= end)
            return false;
        uint64_t first = 0, second = 0;
        switch (*at++) {
        case DW_RLE_end_of_list:
            return true;
        case DW_RLE_offset_pair:
            if (!read_uleb(at, end, first) || !read_uleb(at, end, second))
                return false;
            out.push_back({base + first, base + second});
            break;
        case DW_RLE_base_address:
            if (!read_fixed(at, end, address_size, base))
                return false;
            break;
        case DW_RLE_start_end:
            if (!read_fixed(at, end, address_size, first) || !read_fixed(at, end, address_size, second))
                return false;
            out.push_back({first, second});
            break;
        case DW_RLE_start_length:
            if (!read_fixed(at, end, address_size, first) || !read_uleb(at, end, second))
                return false;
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
    uint64_t const selects_base = address_size == 8 ? ~uint64_t(0) : 0xffffffffu;
    for (;;) {
        uint64_t first = 0, second = 0;
        if (!read_fixed(at, end, address_size, first) || !read_fixed(at, end, address_size, second))
            return false;
        if (first == 0 && second == 0)
            return true;
        if (first == selects_base)
            base = second;
        else
            out.push_back({base + first, base + second});
    }
}

} // namespace

bool read_unit_ranges(Dwarf_Die* unit, debug_sections const& sections, std::vector<address_range>& out)
{
    Dwarf_Attribute attribute;
    Dwarf_Addr low = 0, high = 0;
    // One range of its own comes first, as dwarf_ranges takes it.
    if (dwarf_highpc(unit, &high) == 0 && dwarf_lowpc(unit, &low) == 0) {
        out.push_back({low, high});
        return true;
    }
    Dwarf_Attribute* const ranges = dwarf_attr(unit, DW_AT_ranges, &attribute);
    Dwarf_Word offset = 0;
    uint8_t address_size = 0;
    Dwarf_Half version = 0;
    Dwarf_Die unit_entry;
    if (ranges == nullptr || dwarf_whatform(ranges) != DW_FORM_sec_offset || dwarf_formudata(ranges, &offset) != 0
        || dwarf_cu_info(unit->cu, &version, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) != 0
        || dwarf_diecu(unit, &unit_entry, &address_size, nullptr) == nullptr || (address_size != 4 && address_size != 8))
        return false;
    Dwarf_Addr base = 0;
    if (dwarf_hasattr(unit, DW_AT_GNU_ranges_base))
        return false; // split DWARF 4, whose offsets libdw adjusts
    if (dwarf_lowpc(unit, &base) != 0) {
        if (dwarf_hasattr(unit, DW_AT_entry_pc))
            return false; // a base from elsewhere
        base = 0;
    }
    byte_span const list = version >= 5 ? sections.rnglists : sections.ranges;
    if (!sections.usable || list.begin == nullptr || offset >= static_cast<uint64_t>(list.end - list.begin))
        return false;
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
