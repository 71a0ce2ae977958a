// The index kept with a module: loaded from its file at the module's first
// lookup, added to when describe reads a new unit, written back whole.
#include "index/module_index.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>

#include <memory>
#include <string>

#include "index/index_files.h"
#include "index/index_format.h"
#include "index/unit_intervals.h"
#include "symbols/describe.h"

namespace zelnor {
namespace callsnap {
namespace index {

index_activity activity;

namespace {

struct module_state {
    bool usable = false; // a build-id and a directory
    std::string directory;
    std::string build_id; // raw bytes
    std::string file_name;
    bool loaded = false; // the file was read, whatever it held
    bool valid = false;  // `view` answers
    index_view view;
    bool table_written = false;
    std::vector<Dwarf_Addr> symbol_points; // made at the first unit indexed
    bool symbol_points_known = false;
    // The units a trace read the DWARF of, indexed once it is named; and
    // what this process indexed and has not written yet: one write per
    // trace, not per unit.
    std::vector<size_t> wanted;
    bool table_wanted = false;
    std::unique_ptr<index_builder> pending;
    bool pending_written = true;
};

void release_state(void* data) noexcept
{
    delete static_cast<module_state*>(data);
}

std::string hex(std::string const& bytes)
{
    std::string out;
    char digits[3];
    for (unsigned char const byte : bytes) {
        snprintf(digits, sizeof digits, "%02x", byte);
        out += digits;
    }
    return out;
}

module_state* state_of(Dwfl_Module* module)
{
    symbols::module_attachment* const slot = symbols::module_attachment_of(module);
    if (slot == nullptr)
        return nullptr;
    if (slot->data == nullptr) {
        std::unique_ptr<module_state> state(new module_state);
        unsigned char const* bits = nullptr;
        GElf_Addr where = 0;
        int const length = dwfl_module_build_id(module, &bits, &where);
        state->directory = index_directory();
        if (length > 0 && static_cast<size_t>(length) <= max_build_id && !state->directory.empty()) {
            state->usable = true;
            state->build_id.assign(reinterpret_cast<char const*>(bits), static_cast<size_t>(length));
            state->file_name = hex(state->build_id) + ".idx";
        }
        slot->data = state.release();
        slot->release = release_state;
    }
    return static_cast<module_state*>(slot->data);
}

bool identity_of_file(std::string const& path, dwarf_identity& identity)
{
    struct stat info;
    if (path.empty() || stat(path.c_str(), &info) != 0)
        return false;
    identity.path = path;
    identity.size = static_cast<uint64_t>(info.st_size);
    identity.mtime_ns = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    return true;
}

bool same_identity(dwarf_identity const& a, dwarf_identity const& b)
{
    return a.path == b.path && a.size == b.size && a.mtime_ns == b.mtime_ns;
}

// The file its DWARF was read from, once it was: the debug file, else the
// module's own.
bool module_identity(Dwfl_Module* module, dwarf_identity& identity)
{
    char const* main_file = nullptr;
    char const* debug_file = nullptr;
    if (dwfl_module_info(module, nullptr, nullptr, nullptr, nullptr, nullptr, &main_file, &debug_file) == nullptr)
        return false;
    char const* const path = debug_file != nullptr ? debug_file : main_file;
    return path != nullptr && identity_of_file(path, identity);
}

// The index file as it is now, when it is whole, the module's, and built
// from the same DWARF file as it is now.
bool read_valid(module_state const& state, index_view& view)
{
    if (!read_index_file(state.directory, state.file_name, view.bytes))
        return false;
    dwarf_identity now;
    if (check_index(view, state.build_id) && identity_of_file(view_identity(view).path, now)
        && same_identity(now, view_identity(view)))
        return true;
    ++activity.refused;
    return false;
}

void load(module_state& state)
{
    state.loaded = true;
    index_view view;
    if (!read_valid(state, view))
        return;
    state.view = std::move(view);
    state.valid = true;
}

index_builder fresh_builder(module_state const& state, symbols::unit_list const& units, dwarf_identity const& identity)
{
    index_builder builder;
    builder.build_id = state.build_id;
    builder.identity = identity;
    builder.units.resize(units.unit_count);
    for (size_t u = 0; u < units.unit_count; ++u)
        builder.units[u].offset = units.offsets[u];
    for (symbols::unit_span const& range : units.ranges)
        builder.ranges.push_back({range.low, range.high, static_cast<uint32_t>(range.unit)});
    return builder;
}

// Whether a builder made from a file lists exactly the module's units.
bool same_units(index_builder const& builder, symbols::unit_list const& units)
{
    if (builder.units.size() != units.unit_count || builder.ranges.size() != units.ranges.size())
        return false;
    for (size_t u = 0; u < units.unit_count; ++u) {
        if (builder.units[u].offset != units.offsets[u])
            return false;
    }
    for (size_t r = 0; r < units.ranges.size(); ++r) {
        range_entry const& range = builder.ranges[r];
        if (range.low != units.ranges[r].low || range.high != units.ranges[r].high || range.unit != units.ranges[r].unit)
            return false;
    }
    return true;
}

// What to add to: the file as another process may have left it since, with
// what this process indexed; else this process's index; else nothing yet.
index_builder base_builder(module_state const& state, symbols::unit_list const& units, dwarf_identity const& identity)
{
    index_view latest;
    if (read_valid(state, latest) && same_identity(view_identity(latest), identity)) {
        index_builder builder = builder_from(latest, state.build_id);
        if (same_units(builder, units)) {
            if (state.valid)
                merge_units(builder, state.view);
            return builder;
        }
    }
    if (state.valid && same_identity(view_identity(state.view), identity)) {
        index_builder builder = builder_from(state.view, state.build_id);
        if (same_units(builder, units))
            return builder;
    }
    return fresh_builder(state, units, identity);
}

// Writes the builder's file and answers from it from now on, in this
// process too (the answers are the same by construction).
void publish(module_state& state, index_builder const& builder)
{
    index_view view;
    view.bytes = encode_index(builder);
    if (write_index_file(state.directory, state.file_name, view.bytes))
        ++activity.written;
    if (check_index(view, state.build_id)) {
        state.view = std::move(view);
        state.valid = true;
    }
}

// The module's units, when it may be indexed: DWARF at the same bias as the
// module, so that DWARF addresses are module-relative.
bool indexable(Dwfl_Module* module, Dwarf_Addr load_bias, symbols::unit_list& units, dwarf_identity& identity)
{
    return symbols::module_units(module, units) && units.bias == load_bias && module_identity(module, identity);
}

void index_unit(Dwfl_Module* module, module_state& state, symbols::unit_list const& units,
                symbols::unit_at const& unit, index_builder& builder, fill_deadline deadline)
{
    if (unit.split || unit.ordinal >= builder.units.size()
        || (builder.units[unit.ordinal].indexed && !builder.units[unit.ordinal].partial))
        return;
    if (!state.symbol_points_known) {
        state.symbol_points = symbol_points(module, units);
        state.symbol_points_known = true;
    }
    unit_entry& entry = builder.units[unit.ordinal];
    // Filling goes on where an earlier one stopped.
    Dwarf_Addr from = 0;
    if (entry.partial) {
        from = entry.intervals.back().start;
        entry.intervals.pop_back();
    }
    Dwarf_Addr stopped_at = 0;
    bool const whole = unit_intervals(module, units, state.symbol_points, unit, builder, deadline, from,
                                      entry.intervals, stopped_at);
    if (!whole && (entry.intervals.empty() || entry.intervals.back().start < stopped_at))
        entry.intervals.push_back({stopped_at, dwarf_answer});
    entry.indexed = !entry.intervals.empty();
    entry.partial = !whole && entry.indexed;
    ++activity.units_filled;
    activity.units_indexed += entry.indexed && !entry.partial;
}

} // namespace

bool places_from_index(Dwfl_Module* module, Dwarf_Addr load_bias, Dwarf_Addr pc,
                       std::vector<symbols::source_place>& places)
{
    module_state* const state = state_of(module);
    if (state == nullptr || !state->usable)
        return false;
    if (!state->loaded)
        load(*state);
    if (!state->valid)
        return false;
    answer found;
    switch (lookup_index(state->view, pc - load_bias, found)) {
    case index_lookup::answered:
        places = std::move(found);
        break;
    case index_lookup::no_unit:
        places = symbols::places_at(module, pc, nullptr, nullptr);
        break;
    case index_lookup::unit_not_indexed:
        return false;
    }
    ++activity.answered;
    return true;
}

bool index_answers(Dwfl_Module* module, Dwarf_Addr load_bias, Dwarf_Addr pc)
{
    module_state* const state = state_of(module);
    if (state == nullptr || !state->usable)
        return false;
    if (!state->loaded)
        load(*state);
    answer found;
    return state->valid && lookup_index(state->view, pc - load_bias, found) != index_lookup::unit_not_indexed;
}

void remember_unit(Dwfl_Module* module, symbols::unit_at const* unit)
{
    module_state* const state = state_of(module);
    if (state == nullptr || !state->usable)
        return;
    if (!state->loaded)
        load(*state);
    // An address in no unit: the unit table alone tells a later process so.
    if (unit == nullptr && (state->valid || state->table_written))
        return;
    if (unit != nullptr && unit->split)
        return; // its entries lie in a .dwo file, which the file's identity does not cover
    if (unit == nullptr)
        state->table_wanted = true;
    else if (std::find(state->wanted.begin(), state->wanted.end(), unit->ordinal) == state->wanted.end())
        state->wanted.push_back(unit->ordinal);
}

namespace {

// Indexes the units the module's last trace read, until `deadline`.
void fill_wanted(Dwfl_Module* module, module_state& state, fill_deadline deadline)
{
    std::vector<size_t> wanted;
    wanted.swap(state.wanted);
    bool const table = state.table_wanted;
    state.table_wanted = false;
    Dwarf_Addr load_bias = 0;
    symbols::unit_list units;
    dwarf_identity identity;
    if ((wanted.empty() && !table) || deadline == fill_deadline::min() || dwfl_module_getelf(module, &load_bias) == nullptr
        || !indexable(module, load_bias, units, identity))
        return;
    if (state.pending == nullptr) {
        // Reading the file is not indexing: the bound is on the work that
        // makes the index grow.
        auto const reading = std::chrono::steady_clock::now();
        state.pending.reset(new index_builder(base_builder(state, units, identity)));
        if (deadline != fill_deadline::max())
            deadline += std::chrono::steady_clock::now() - reading;
    }
    index_builder& builder = *state.pending;
    unsigned long const filled = activity.units_filled;
    for (size_t const ordinal : wanted) {
        symbols::unit_at unit;
        // The first always gets a little further: a unit that costs more
        // than one trace's share still fills, over several.
        if (activity.units_filled != filled && std::chrono::steady_clock::now() > deadline)
            break; // a later trace, or a later process, adds the rest
        if (ordinal < builder.units.size() && !(builder.units[ordinal].indexed && !builder.units[ordinal].partial)
            && symbols::unit_by_ordinal(module, ordinal, unit))
            index_unit(module, state, units, unit, builder, deadline);
    }
    if (activity.units_filled != filled || (table && !state.table_written)) {
        state.table_written = true;
        state.pending_written = false;
    }
}

// Writes what the module's index gained in this process, merged with what
// other processes wrote to its file meanwhile.
void write_pending(module_state& state)
{
    if (state.pending == nullptr || state.pending_written)
        return;
    index_builder& builder = *state.pending;
    index_view latest;
    if (read_valid(state, latest) && same_identity(view_identity(latest), builder.identity))
        merge_units(builder, latest);
    publish(state, builder);
    state.pending_written = true;
}

int write_module_pending(Dwfl_Module* module, void**, char const*, Dwarf_Addr, void* deadline) noexcept
{
    symbols::module_attachment* const slot = symbols::module_attachment_of(module);
    if (slot == nullptr || slot->data == nullptr || slot->release != release_state)
        return DWARF_CB_OK;
    try {
        auto& state = *static_cast<module_state*>(slot->data);
        fill_wanted(module, state, *static_cast<fill_deadline const*>(deadline));
        write_pending(state);
    } catch (...) {
        // Out of memory: the index stays as it was; naming goes on.
    }
    return DWARF_CB_OK;
}

} // namespace

void write_pending_indexes(Dwfl* dwfl, fill_deadline deadline) noexcept
{
    dwfl_getmodules(dwfl, write_module_pending, &deadline, 0);
}

fill_deadline fill_deadline_after(std::chrono::steady_clock::duration naming_time) noexcept
{
    static char const* const chosen = getenv("CALLSNAP_INDEX_FILL");
    if (chosen != nullptr && strcmp(chosen, "all") == 0)
        return fill_deadline::max();
    if ((chosen != nullptr && strcmp(chosen, "none") == 0) || naming_time < worth_filling)
        return fill_deadline::min();
    return std::chrono::steady_clock::now() + naming_time;
}

bool index_whole_module(Dwfl_Module* module)
{
    module_state* const state = state_of(module);
    Dwarf_Addr load_bias = 0;
    if (state == nullptr || !state->usable || dwfl_module_getelf(module, &load_bias) == nullptr)
        return false;
    symbols::unit_list units;
    dwarf_identity identity;
    if (!indexable(module, load_bias, units, identity))
        return false;
    index_builder builder = fresh_builder(*state, units, identity);
    for (size_t ordinal = 0; ordinal < units.unit_count; ++ordinal) {
        symbols::unit_at unit;
        if (symbols::unit_by_ordinal(module, ordinal, unit))
            index_unit(module, *state, units, unit, builder, fill_deadline::max());
    }
    unsigned long const written = activity.written;
    publish(*state, builder);
    return activity.written != written;
}

} // namespace index
} // namespace callsnap
} // namespace zelnor
