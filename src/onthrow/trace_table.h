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

// An entry's parent or mark when it has none.
constexpr uint32_t no_entry = UINT32_MAX;

// How much of a thread's live exceptions the table follows: the innermost
// handled_chain_limit exceptions being handled, and the in-flight ones thrown
// while fewer than in_flight_limit others were in flight. Real nesting stays
// far below both; the bounds keep the table small when a catch clause or an
// unwinding destructor is left by longjmp, which leaves its exception on the
// runtime's books for ever.
constexpr uint32_t handled_chain_limit = 64;
constexpr uint32_t in_flight_limit = 16;
constexpr uint32_t max_table_entries = handled_chain_limit + in_flight_limit + 1;

struct throw_trace_entry {
    uintptr_t object;  // compared only, never dereferenced
    void* buffer;      // frame_buffer_bytes from the process heap, or null
    // The entry of the exception being handled when this one was thrown (a
    // lower index), or no_entry.
    uint32_t parent;
    // Exceptions in flight on the thread when this one entered flight (its
    // throw, or its latest rethrow); no_entry once a rethrow of an older
    // exception at the same level shows this one has left flight.
    uint32_t level;
    uint32_t mark;     // scratch of the interceptor's cut
};

// States of a table between calls:
// - initial: count 0, no array; every thread starts here.
// - holding: count > 0; the entries of the thread's live exceptions, oldest
//   throw first, and the new entry.
// - emptied: count 0 with an array still allocated, after a failed shrink.
// - released: the thread's exit function has run; nothing changes it again.
//
// Rules of a throw (throw_interceptor), in order:
// 1. Switch off, not a C++ throw, or a rethrow (a null object, or the object
//    being handled): nothing is recorded. A rethrow puts the handled entry
//    back in flight (rule 2b). With the switch off, a brand-new object still
//    retires the entries at its address (rule 4).
// 2. Entries of live exceptions survive, in their order; the rest are cut and
//    their buffers freed. Live means either
//    a. being handled: the newest entry of the exception being handled, its
//       parent, and so on, handled_chain_limit entries at most; or
//    b. in flight: for each level below the runtime's count of exceptions in
//       flight (and below in_flight_limit), the newest entry of that level.
//       An exception is unwinding, so a throw in a destructor keeps it.
// 3. The new entry follows the survivors, keyed by the thrown object, its
//    parent the entry of the exception being handled, its level the count in
//    flight; it reuses the buffer of a cut entry if one has any.
// 4. A brand-new object cannot share its address with a live exception:
//    entries at its address are retired (retired_object) before the cut. A
//    retired entry never answers, but still links the handled chain.
// 5. The array cannot grow: the throw gets no entry and nothing changes. A
//    shrink fails: the count drops to the surviving entries and the buffer of
//    the slot the new entry would have taken is freed.
// The table thus never holds more than max_table_entries, whatever the
// program does, and a throw costs time bounded by that.
// The query answers the buffer of the newest entry whose object is the
// exception being handled, or null.
//
// Invariants between calls: entries is non-null when count > 0; entries below
// count have a non-null object and a parent below their own index or
// no_entry; every slot at or beyond count has a null buffer, so releasing the
// first count buffers and the array frees it all.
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
