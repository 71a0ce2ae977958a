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
// the new exception counts as unrecorded unless this throw records it, and a
// throw inside its handler starts afresh instead of continuing a dead chain.
// Only slots below `end` are looked at; the caller cuts or overwrites the rest.
void retire_dead_object(throw_trace_table& table, uint32_t end, uintptr_t object) noexcept
{
    for (uint32_t i = 0; i < end; ++i) {
        if (table.entries[i].object == object)
            table.entries[i].object = retired_object;
    }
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
        // its address: otherwise its handler would be answered with them.
        if (table.count != 0 && is_cxx_throw(record) && platform::throws_new_object(record)) {
            table_update const update(table);
            retire_dead_object(table, table.count, thrown_object(record));
        }
        return platform::continue_search;
    }
    if (!is_cxx_throw(record) || is_rethrow(record))
        return platform::continue_search;
    table_update const update(table);

    // One body on purpose: the frame count between the throw and collect is
    // what throw_skip_frames accounts for.
    uintptr_t const object = thrown_object(record);
    void* const heap = platform::process_heap();
    uint32_t const i = current_exception_index();
    uint32_t const k = i < table.count ? i + 1 : 0;
    uint32_t const n = k + 1;

    if (platform::throws_new_object(record))
        retire_dead_object(table, k, object);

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
