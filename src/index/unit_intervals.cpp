// Between two consecutive boundaries, nothing describe reads for an address
// of the unit changes: the covering line row, the scopes holding the
// address, the symbols holding it (and a label exactly at it), the section.
// So describe's answer at a boundary holds up to the next one.
#include "index/unit_intervals.h"

#include <algorithm>

#include "symbols/describe.h"

namespace zelnor {
namespace callsnap {
namespace index {

std::vector<Dwarf_Addr> symbol_points(Dwfl_Module* module, symbols::unit_list const& units)
{
    std::vector<Dwarf_Addr> points;
    symbols::symbol_boundaries(module, points);
    for (Dwarf_Addr& point : points)
        point -= units.bias;
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());
    return points;
}

bool unit_intervals(Dwfl_Module* module, symbols::unit_list const& units,
                    std::vector<Dwarf_Addr> const& symbol_boundaries, symbols::unit_at const& unit,
                    index_builder& builder, fill_deadline deadline, Dwarf_Addr from, std::vector<interval>& out,
                    Dwarf_Addr& stopped_at)
{
    struct span {
        Dwarf_Addr low, high;
    };
    std::vector<span> spans;
    std::vector<Dwarf_Addr> points;
    for (symbols::unit_span const& range : units.ranges) {
        if (range.unit != unit.ordinal)
            continue;
        spans.push_back({range.low, range.high});
        points.push_back(range.low);
        auto const first = std::lower_bound(symbol_boundaries.begin(), symbol_boundaries.end(), range.low);
        auto const last = std::lower_bound(first, symbol_boundaries.end(), range.high);
        points.insert(points.end(), first, last);
    }
    symbols::unit_boundaries(unit, points);
    std::sort(spans.begin(), spans.end(), [](span const& a, span const& b) { return a.low < b.low; });
    std::vector<span> merged; // the unit's addresses, as disjoint spans
    for (span const& each : spans) {
        if (!merged.empty() && each.low <= merged.back().high)
            merged.back().high = std::max(merged.back().high, each.high);
        else
            merged.push_back(each);
    }
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());

    size_t looked = 0;
    symbols::function_names names;
    names.symbol_points = &symbol_boundaries;
    names.points_bias = units.bias;
    auto holding = merged.cbegin();
    for (Dwarf_Addr const point : points) {
        // Only addresses of the unit are ever looked up in its intervals.
        while (holding != merged.cend() && holding->high <= point)
            ++holding;
        if (holding == merged.cend())
            break;
        if (point < holding->low || point < from)
            continue;
        if (++looked % 4 == 0 && deadline != fill_deadline::max() && std::chrono::steady_clock::now() > deadline) {
            stopped_at = point;
            return false;
        }
        std::vector<symbols::source_place> const places = symbols::places_at(module, point + units.bias, &unit, &names);
        uint32_t const id = names.needs_search ? dwarf_answer : add_answer(builder, places);
        names.needs_search = false;
        if (out.empty() || out.back().answer != id)
            out.push_back({point, id});
    }
    return true;
}

} // namespace index
} // namespace callsnap
} // namespace zelnor
