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

// States of a table between calls:
// - initial: count 0, no array; every thread starts here.
// - holding: count > 0; the entries are a chain of recorded exceptions,
//   each thrown while the one before it was being handled.
// - emptied: count 0 with an array still allocated, after a failed shrink.
// - released: the thread's exit function has run; nothing changes it again.
//
// Rules of a throw (throw_interceptor), in order:
// 1. Switch off, not a C++ throw, or a rethrow (a null object, or the object
//    being handled): nothing is recorded. With the switch off, a brand-new
//    object still retires the entries at its address (rule 4).
// 2. The entries up to the newest one of the exception being handled
//    survive; with no such entry none survive. The rest are cut and their
//    buffers freed.
// 3. The new entry takes the next slot, keyed by the thrown object, and
//    reuses that slot's buffer if it has one.
// 4. A brand-new object cannot share its address with a live exception:
//    surviving entries at its address are retired (retired_object).
// 5. The array cannot grow: the throw gets no entry and nothing changes. A
//    shrink fails: the count drops to the surviving entries and the buffer of
//    the slot the new entry would have taken is freed.
// The query answers the buffer of the newest entry whose object is the
// exception being handled, or null.
//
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
