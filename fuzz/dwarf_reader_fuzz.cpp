// Fuzz target for the symbolising library's DWARF byte readers: a unit's
// entries, its line program and its range lists, each from bytes of a
// debug file that no one checked. The input is four little-endian 16-bit
// lengths, then the abbreviations, the unit, the range lists, the strings
// (.debug_line_str) and, in the rest, the line program. The unit takes the
// place of a real header: its first byte chooses the address and offset
// sizes, its second the version, and its entries start where that
// version's header would end (the 12th byte for versions 2 to 4, the 13th
// for 5). Each part sits in a vector of exactly its size, so
// AddressSanitizer stops any read past it. Entries found must lie in the
// unit, and a line table accepted must answer at each of its rows as one
// pass for that address alone does; a pass over the entries for one
// address stops where the whole list says it should.
//
// Built with libFuzzer by fuzz/CMakeLists.txt; tests/symbols/CMakeLists.txt
// replays the corpus in fuzz/dwarf_corpus in every build.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "symbols/entry_reader.h"
#include "symbols/line_reader.h"
#include "symbols/range_reader.h"

namespace sym = zelnor::callsnap::symbols;

namespace {

struct parts {
    std::vector<uint8_t> abbrev, unit, ranges, strings, line;
};

bool split(uint8_t const* data, size_t size, parts& out)
{
    if (size < 8)
        return false;
    size_t at = 8;
    std::vector<uint8_t>* const into[4] = {&out.abbrev, &out.unit, &out.ranges, &out.strings};
    for (int i = 0; i < 4; ++i) {
        size_t const length = data[2 * i] | size_t(data[2 * i + 1]) << 8;
        size_t const n = length < size - at ? length : size - at;
        into[i]->assign(data + at, data + at + n);
        at += n;
    }
    out.line.assign(data + at, data + size);
    return true;
}

sym::byte_span span_of(std::vector<uint8_t> const& bytes)
{
    sym::byte_span span;
    span.begin = bytes.data();
    span.end = bytes.data() + bytes.size();
    return span;
}

void read_entries(parts const& p)
{
    if (p.unit.size() < 13)
        return;
    sym::unit_shape shape;
    shape.bytes = span_of(p.unit);
    shape.version = static_cast<Dwarf_Half>(2 + p.unit[1] % 4);
    shape.first = p.unit.data() + (shape.version >= 5 ? 12 : 11); // where a real header ends
    shape.address_size = (p.unit[0] & 1) != 0 ? 8 : 4;
    shape.offset_size = (p.unit[0] & 2) != 0 ? 8 : 4;
    sym::unit_places places;
    sym::read_unit_entry_places(shape, span_of(p.abbrev), places);
    std::vector<sym::scope_entry> scopes;
    if (!sym::read_shaped_unit_scopes(shape, span_of(p.abbrev), nullptr, 64, scopes))
        return;
    for (sym::scope_entry const& scope : scopes) {
        auto const* const at = static_cast<uint8_t const*>(scope.entry.addr);
        if (at < p.unit.data() || at >= p.unit.data() + p.unit.size())
            abort();
    }
    // A pass for some addresses gives each entry of unknown range and each
    // known to hold an address no earlier one held, up to where all have
    // one: for each of the first 16 entries' starts, and for all of them.
    std::vector<std::vector<Dwarf_Addr>> passes;
    std::vector<Dwarf_Addr> starts;
    for (size_t i = 0; i < scopes.size() && i < 16; ++i) {
        if (scopes[i].range_known && scopes[i].low < scopes[i].high) {
            passes.push_back({scopes[i].low});
            starts.push_back(scopes[i].low);
        }
    }
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    passes.push_back(starts);
    for (std::vector<Dwarf_Addr> const& addresses : passes) {
        if (addresses.empty())
            continue;
        std::vector<void*> expected;
        std::vector<Dwarf_Addr> left = addresses;
        for (sym::scope_entry const& scope : scopes) {
            if (left.empty())
                break;
            size_t const before = left.size();
            if (scope.range_known)
                left.erase(std::remove_if(left.begin(), left.end(),
                                          [&](Dwarf_Addr a) { return scope.low <= a && a < scope.high; }),
                           left.end());
            if (!scope.range_known || left.size() < before)
                expected.push_back(scope.entry.addr);
        }
        std::vector<sym::scope_entry> one;
        sym::pass_for const pass{addresses.data(), addresses.size()};
        if (!sym::read_shaped_unit_scopes(shape, span_of(p.abbrev), nullptr, 64, one, &pass)
            || one.size() != expected.size())
            abort();
        for (size_t j = 0; j < one.size(); ++j)
            if (one[j].entry.addr != expected[j])
                abort();
    }
}

void read_lines(parts const& p)
{
    sym::debug_sections sections;
    sections.usable = true;
    sections.line = span_of(p.line);
    sections.line_str = span_of(p.strings);
    sections.str = span_of(p.strings);
    sym::line_table table;
    if (!sym::read_line_program(sections, 0, "/build", table))
        return;
    std::string file;
    int line = 0;
    std::vector<Dwarf_Addr> addresses;
    for (size_t i = 0; i < table.rows.size() && i < 256; ++i) {
        Dwarf_Addr const address = table.rows[i].address;
        bool const found = sym::covering_row(table, address, file, line);
        // One pass for that address alone chooses the same row.
        sym::line_table single;
        std::string single_file;
        int single_line = 0;
        sym::pass_for const pass{&address, 1};
        if (!sym::read_line_program(sections, 0, "/build", single, &pass)
            || sym::covering_row(single, address, single_file, single_line) != found
            || (found && (single_file != file || single_line != line)))
            abort();
        if (addresses.size() < sym::max_pass_addresses)
            addresses.push_back(address);
    }
    // And one pass for all of those addresses at once.
    std::sort(addresses.begin(), addresses.end());
    addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
    sym::line_table passed;
    sym::pass_for const pass{addresses.data(), addresses.size()};
    if (addresses.empty())
        return;
    if (!sym::read_line_program(sections, 0, "/build", passed, &pass) || passed.rows.size() != addresses.size())
        abort();
    for (size_t i = 0; i < addresses.size(); ++i) {
        std::string passed_file;
        int passed_line = 0;
        bool const found = sym::covering_row(table, addresses[i], file, line);
        if (sym::row_answer(passed, passed.rows[i], passed_file, passed_line) != found
            || (found && (passed_file != file || passed_line != line)))
            abort();
    }
}

void read_ranges(parts const& p)
{
    sym::debug_sections sections;
    sections.usable = true;
    sections.ranges = span_of(p.ranges);
    sections.rnglists = span_of(p.ranges);
    for (unsigned version : {4u, 5u})
        for (unsigned address_size : {4u, 8u}) {
            std::vector<sym::address_range> out;
            sym::read_range_list(sections, version, 0, address_size, 0x1000, out);
        }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    parts p;
    if (!split(data, size, p))
        return 0;
    read_entries(p);
    read_lines(p);
    read_ranges(p);
    return 0;
}
