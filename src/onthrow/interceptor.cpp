#include "onthrow/interceptor.h"

#include "onthrow/frame_buffer.h"
#include "onthrow/trace_table.h"

namespace zelnor {
namespace callsnap {
namespace onthrow {

using platform::exception_record;

bool is_cxx_throw(exception_record const& record) noexcept
{
    return record.code == cxx_exception_code
        && (record.number_parameters == 3 || record.number_parameters == 4)
        && record.information[0] == cxx_exception_magic;
}

uintptr_t thrown_object(exception_record const& record) noexcept
{
    return record.information[1];
}

bool is_rethrow(exception_record const& record) noexcept
{
    uintptr_t const object = thrown_object(record);
    return object == 0 || object == platform::handled_exception_object();
}

namespace {

// A new object cannot share its address with a live exception, so entries
// carrying it belong to dead ones. They are retired: no lookup finds them, so
// the new exception counts as unrecorded unless this throw records it.
void retire_dead_object(throw_trace_table& table, uintptr_t object) noexcept
{
    for (uint32_t i = 0; i < table.count; ++i) {
        if (table.entries[i].object == object)
            table.entries[i].object = retired_object;
    }
}

// A rethrow puts the handled exception back in flight at the current level;
// entries that held that level since it was caught are no longer in flight.
void note_rethrow(throw_trace_table& table) noexcept
{
    uint32_t const i = current_exception_index();
    if (i >= table.count)
        return;
    uint32_t const level = platform::exceptions_in_flight();
    table.entries[i].level = level;
    for (uint32_t j = i + 1; j < table.count; ++j) {
        if (table.entries[j].level == level)
            table.entries[j].level = no_entry;
    }
}

template <typename T>
void swap_field(T& a, T& b) noexcept
{
    T const kept = a;
    a = b;
    b = kept;
}

// Field by field: an unoptimised whole-record copy can become a call to
// memcpy, which the Windows DLLs must not import from anywhere new.
void swap_entries(throw_trace_entry& a, throw_trace_entry& b) noexcept
{
    swap_field(a.object, b.object);
    swap_field(a.buffer, b.buffer);
    swap_field(a.parent, b.parent);
    swap_field(a.level, b.level);
    swap_field(a.mark, b.mark);
}

struct survivors {
    uint32_t count;
    uint32_t handled; // new index of the handled exception's entry, or no_entry
};

// Moves the entries of live exceptions (trace_table.h, rule 2) to the front
// in their order, parents renumbered, and the cut ones behind them with their
// buffers.
survivors keep_live_entries(throw_trace_table& table, uint32_t handled, uint32_t in_flight) noexcept
{
    throw_trace_entry* const entries = table.entries;
    uint32_t const count = table.count;
    constexpr uint32_t keep = 0;
    for (uint32_t i = 0; i < count; ++i)
        entries[i].mark = no_entry;
    uint32_t chain = handled;
    for (uint32_t n = 0; chain < count && n < handled_chain_limit; ++n) {
        entries[chain].mark = keep;
        chain = entries[chain].parent;
    }
    uint32_t levels_seen = 0;
    static_assert(in_flight_limit <= 32, "one bit per level");
    for (uint32_t i = count; i-- > 0;) {
        uint32_t const level = entries[i].level;
        if (level < in_flight && level < in_flight_limit && (levels_seen & 1u << level) == 0) {
            levels_seen |= 1u << level;
            entries[i].mark = keep;
        }
    }
    uint32_t kept = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (entries[i].mark == keep)
            entries[i].mark = kept++;
        else
            entries[i].mark = no_entry;
    }
    // Parents lie below their children, so each survivor's parent already
    // has its new index (or is cut).
    for (uint32_t i = 0; i < count; ++i) {
        throw_trace_entry& entry = entries[i];
        if (entry.mark != no_entry)
            entry.parent = entry.parent < count ? entries[entry.parent].mark : no_entry;
    }
    survivors const result = {kept, handled < count ? entries[handled].mark : no_entry};
    uint32_t to = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (entries[i].mark == no_entry)
            continue;
        if (i != to)
            swap_entries(entries[to], entries[i]);
        ++to;
    }
    return result;
}

} // namespace

long CALLSNAP_HANDLER_CC throw_interceptor(platform::exception_pointers* pointers) noexcept
{
    throw_trace_table& table = this_thread_table();
    exception_record const& record = *pointers->record;
    // A throw that arrives while this thread is already updating its table
    // (from a signal handler, say) is not recorded: the update under way
    // must finish on the table it started with.
    if (table.released || table.busy)
        return platform::continue_search;
    if (table.capture == 0) {
        // Recording is off, but a new object still retires older entries at
        // its address, otherwise its handler would be answered with them,
        // and a rethrow still puts its exception back in flight.
        if (table.count != 0 && is_cxx_throw(record)) {
            table_update const update(table);
            if (platform::throws_new_object(record))
                retire_dead_object(table, thrown_object(record));
            else if (is_rethrow(record))
                note_rethrow(table);
        }
        return platform::continue_search;
    }
    if (!is_cxx_throw(record))
        return platform::continue_search;
    if (is_rethrow(record)) {
        if (table.count != 0) {
            table_update const update(table);
            note_rethrow(table);
        }
        return platform::continue_search;
    }
    table_update const update(table);

    // One body on purpose: the frame count between the throw and collect is
    // what throw_skip_frames accounts for.
    uintptr_t const object = thrown_object(record);
    void* const heap = platform::process_heap();
    uint32_t const in_flight = platform::exceptions_in_flight();
    uint32_t const handled = current_exception_index();
    // A dead entry on the handled chain stays as its link, retired.
    if (platform::throws_new_object(record))
        retire_dead_object(table, object);
    survivors const live = keep_live_entries(table, handled, in_flight);
    uint32_t const k = live.count;
    uint32_t const n = k + 1;

    // The new entry takes a cut entry's buffer when one has any.
    for (uint32_t slot = n; slot < table.count && table.entries[k].buffer == nullptr; ++slot) {
        table.entries[k].buffer = table.entries[slot].buffer;
        table.entries[slot].buffer = nullptr;
    }
    for (uint32_t slot = n; slot < table.count; ++slot) {
        platform::heap_free(heap, 0, table.entries[slot].buffer);
        table.entries[slot].buffer = nullptr;
    }

    size_t const bytes = n * sizeof(throw_trace_entry);
    bool const first_array = table.entries == nullptr;
    void* const resized = first_array
        ? platform::heap_alloc(heap, platform::heap_zero_memory, bytes)
        : platform::heap_realloc(heap, platform::heap_zero_memory, table.entries, bytes);

    if (resized == nullptr) {
        if (n <= table.count) {
            // The array keeps its allocation; the slot the new entry would
            // have used becomes the first one beyond the count.
            table.count = k;
            platform::heap_free(heap, 0, table.entries[k].buffer);
            table.entries[k].buffer = nullptr;
        }
        return platform::continue_search;
    }

    if (first_array)
        platform::run_at_thread_exit(release_throw_trace_table, &table);

    table.count = n;
    table.entries = static_cast<throw_trace_entry*>(resized);
    throw_trace_entry& entry = table.entries[k];
    entry.object = object;
    entry.parent = live.handled;
    entry.level = in_flight;
    if (entry.buffer == nullptr)
        entry.buffer = platform::heap_alloc(heap, 0, frame_buffer_bytes);
    if (entry.buffer != nullptr)
        capture_to_buffer(throw_skip_frames + platform::runtime_frames(record), entry.buffer, frame_buffer_bytes);
    return platform::continue_search;
}

interceptor_registration::interceptor_registration() noexcept
    : handle(platform::add_first_chance_handler(throw_interceptor))
{
}

interceptor_registration::~interceptor_registration()
{
    platform::remove_first_chance_handler(handle);
}

namespace {
interceptor_registration registration;
} // namespace

} // namespace onthrow
} // namespace callsnap
} // namespace zelnor
