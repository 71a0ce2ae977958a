// The per-thread table of throw traces, keyed by the thrown object.
#ifndef ZELNOR_CALLSNAP_ONTHROW_TRACE_TABLE_H
#define ZELNOR_CALLSNAP_ONTHROW_TRACE_TABLE_H

#include <stddef.h>
#include <stdint.h>

#include "platform/config.h"

namespace zelnor {
namespace callsnap {
namespace onthrow {

constexpr size_t frame_buffer_bytes = 4096;

// The object of an entry whose exception is known to be dead: no thrown
// object lives at address 1, so no lookup finds the entry any more, while its
// buffer stays for reuse.
constexpr uintptr_t retired_object = 1;

struct throw_trace_entry {
    uintptr_t object;  // compared only, never dereferenced
    void* buffer;      // frame_buffer_bytes from the process heap, or null
};

// Invariants between calls: entries is non-null when count > 0; entries below
// count have a non-null object; every slot at or beyond count has a null
// buffer, so releasing the first count buffers and the array frees it all.
struct throw_trace_table {
    unsigned char capture;      // 0 is off; any other value is on
    uint32_t count;
    throw_trace_entry* entries;
    bool released;              // the thread's exit function has run
    bool busy;                  // an update is under way on this thread
};

// Marks `table` busy for the guard's lifetime: a throw or query nested in the
// update (from a signal handler on this thread) then leaves the table alone.
// The fences keep both stores, in order around the update, even where no call
// lies between them for the optimiser to respect.
struct table_update {
    throw_trace_table& table;
    explicit table_update(throw_trace_table& updated) noexcept : table(updated)
    {
        table.busy = true;
        CALLSNAP_SIGNAL_FENCE();
    }
    ~table_update()
    {
        CALLSNAP_SIGNAL_FENCE();
        table.busy = false;
    }
    table_update(table_update const&) = delete;
    table_update& operator=(table_update const&) = delete;
};

// The calling thread's table. Starts as {capture 1, count 0, no entries}.
throw_trace_table& this_thread_table() noexcept;

// Index of the newest entry whose object is the exception being handled on
// this thread, or count when there is none.
uint32_t current_exception_index() noexcept;

// Frees every block the table owns. Runs once, on the table's own thread.
void release_throw_trace_table(void* table) noexcept;

} // namespace onthrow
} // namespace callsnap
} // namespace zelnor

#endif
