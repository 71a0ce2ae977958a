// Units by their own ranges, kept per module as a table sorted by start.
#include "symbols/units.h"

#include <dwarf.h>
#include <elfutils/libdw.h>

#include <algorithm>
#include <vector>

namespace zelnor {
namespace callsnap {
namespace symbols {
namespace {

struct unit_range {
    Dwarf_Addr low;
    Dwarf_Addr high; // one past the end
    Dwarf_Die unit;
};

struct unit_table {
    Dwarf_Addr bias = 0;
    std::vector<unit_range> ranges; // by low
    std::vector<Dwarf_Addr> reach;  // the largest high of ranges[0..i]: overlaps end the search early
};

unit_table* read_units(Dwfl_Module* module)
{
    auto* table = new unit_table;
    Dwarf* const dwarf = dwfl_module_getdwarf(module, &table->bias);
    if (dwarf == nullptr)
        return table;
    Dwarf_CU* cu = nullptr;
    Dwarf_CU* next = nullptr;
    Dwarf_Half version = 0;
    uint8_t type = 0;
    Dwarf_Die unit;
    try {
        while (dwarf_get_units(dwarf, cu, &next, &version, &type, &unit, nullptr) == 0) {
            cu = next;
            if (type != DW_UT_compile && type != DW_UT_skeleton && type != DW_UT_partial)
                continue; // type units hold no code
            Dwarf_Addr base = 0, low = 0, high = 0;
            for (ptrdiff_t at = 0; (at = dwarf_ranges(&unit, at, &base, &low, &high)) > 0;) {
                if (low < high)
                    table->ranges.push_back({low, high, unit});
            }
        }
        std::sort(table->ranges.begin(), table->ranges.end(),
                  [](unit_range const& a, unit_range const& b) { return a.low < b.low; });
        table->reach.reserve(table->ranges.size());
        for (unit_range const& range : table->ranges)
            table->reach.push_back(std::max(range.high, table->reach.empty() ? 0 : table->reach.back()));
    } catch (...) {
        delete table;
        throw;
    }
    return table;
}

// Looks among `parent`'s children for one holding `address`, and on into it.
bool find_scopes(Dwarf_Die* parent, Dwarf_Addr address, std::vector<Dwarf_Die>& path, int depth)
{
    Dwarf_Die child;
    if (depth > 64 || dwarf_child(parent, &child) != 0)
        return false;
    do {
        switch (dwarf_tag(&child)) {
        case DW_TAG_subprogram:
        case DW_TAG_inlined_subroutine:
        case DW_TAG_lexical_block:
        case DW_TAG_try_block:
        case DW_TAG_catch_block:
            if (dwarf_haspc(&child, address) == 1) {
                path.push_back(child);
                find_scopes(&child, address, path, depth + 1);
                return true;
            }
            break;
        case DW_TAG_namespace:
        case DW_TAG_class_type:
        case DW_TAG_structure_type:
        case DW_TAG_union_type:
            if (find_scopes(&child, address, path, depth + 1))
                return true;
            break;
        default:
            break;
        }
    } while (dwarf_siblingof(&child, &child) == 0);
    return false;
}

} // namespace

std::vector<Dwarf_Die> scopes_at(Dwarf_Die* unit, Dwarf_Addr address)
{
    std::vector<Dwarf_Die> path;
    find_scopes(unit, address, path, 0);
    return path;
}

bool find_unit(Dwfl_Module* module, Dwarf_Addr pc, unit_at& found)
{
    void** user_data = nullptr;
    if (dwfl_module_info(module, &user_data, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) == nullptr)
        return false;
    if (*user_data == nullptr)
        *user_data = read_units(module);
    auto const& table = *static_cast<unit_table const*>(*user_data);
    Dwarf_Addr const address = pc - table.bias; // modulo: a bias may be "negative"

    auto const after = std::upper_bound(table.ranges.begin(), table.ranges.end(), address,
                                        [](Dwarf_Addr a, unit_range const& range) { return a < range.low; });
    for (size_t i = static_cast<size_t>(after - table.ranges.begin()); i > 0 && table.reach[i - 1] > address; --i) {
        unit_range const& range = table.ranges[i - 1];
        if (address >= range.high)
            continue;
        found.unit = range.unit;
        found.entries = range.unit;
        found.bias = table.bias;
        // A skeleton's functions are in its split unit (a .dwo file),
        // opened only now that an address needs it.
        uint8_t type = 0;
        Dwarf_Die split;
        if (dwarf_cu_info(range.unit.cu, nullptr, &type, nullptr, &split, nullptr, nullptr, nullptr) == 0
            && type == DW_UT_skeleton && split.addr != nullptr)
            found.entries = split;
        return true;
    }
    return false;
}

Dwarf_Line* covering_line(Dwarf_Die* unit, Dwarf_Addr address)
{
    Dwarf_Lines* lines = nullptr;
    size_t count = 0;
    if (dwarf_getsrclines(unit, &lines, &count) != 0)
        return nullptr;
    // Rows are sorted by address, an end of sequence before a row at the
    // same address: the last row at or below the address covers it unless
    // it ends a sequence.
    size_t low = 0, high = count;
    while (low < high) {
        size_t const middle = low + (high - low) / 2;
        Dwarf_Addr row = 0;
        if (dwarf_lineaddr(dwarf_onesrcline(lines, middle), &row) != 0)
            return nullptr;
        if (row <= address)
            low = middle + 1;
        else
            high = middle;
    }
    if (low == 0)
        return nullptr;
    Dwarf_Line* const line = dwarf_onesrcline(lines, low - 1);
    bool ends = true;
    if (line == nullptr || dwarf_lineendsequence(line, &ends) != 0 || ends)
        return nullptr;
    return line;
}

void forget_units(void* user_data) noexcept
{
    delete static_cast<unit_table*>(user_data);
}

namespace {

int forget_module_units(Dwfl_Module*, void** user_data, char const*, Dwarf_Addr, void*) noexcept
{
    forget_units(*user_data);
    *user_data = nullptr;
    return DWARF_CB_OK;
}

} // namespace

void forget_all_units(Dwfl* dwfl) noexcept
{
    dwfl_getmodules(dwfl, forget_module_units, nullptr, 0);
}

} // namespace symbols
} // namespace callsnap
} // namespace zelnor
