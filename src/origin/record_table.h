// The records of live exceptions: one per thrown object, in a fixed table
// keyed by the object's address. Claiming, finding and releasing take no
// lock and allocate nothing: a slot belongs to whoever set its key.
#ifndef ZELNOR_CALLSNAP_ORIGIN_RECORD_TABLE_H
#define ZELNOR_CALLSNAP_ORIGIN_RECORD_TABLE_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>

namespace zelnor {
namespace callsnap {
namespace origin {

constexpr size_t record_slots = 1024;
// A key lives within this many slots of where its hash points.
constexpr size_t probe_window = 64;
constexpr size_t origin_frames = 256;
constexpr size_t hop_slots = 8;
constexpr size_t hop_frames = 64;

using destructor_function = void (*)(void*);

struct hop_record {
    // Set once the rethrowing thread has written the hop.
    std::atomic<bool> ready;
    unsigned long long thread;
    void const* frames[hop_frames + 1];
};

struct origin_record {
    // The exception's own destructor, which the release runs; may be null.
    destructor_function destructor;
    // Every rethrow takes the next number; the first hop_slots are kept.
    std::atomic<uint32_t> hop_count;
    void const* frames[origin_frames + 1];
    hop_record hops[hop_slots];
};

struct record_table {
    // 0 marks a free slot.
    std::atomic<uintptr_t> keys[record_slots];
    origin_record records[record_slots];
    std::atomic<size_t> unrecorded;
};

// The slot for a new object: one whose key was left by an object at the same
// address that never reached its destructor, else a free one. Null (and one
// more unrecorded) when the window is full.
origin_record* claim_record(record_table& table, uintptr_t object) noexcept;

// The record of a live object, or null.
origin_record* find_record(record_table& table, uintptr_t object) noexcept;

// Frees the object's slot and answers the destructor it kept; the caller runs
// it. Called once per recorded object, by whoever drops its last reference.
destructor_function release_record(record_table& table, uintptr_t object) noexcept;

// The hop slot for the next rethrow, or null once hop_slots are taken (the
// rethrow is still counted). The caller fills it, then publishes it.
hop_record* begin_hop(origin_record& record) noexcept;
void publish_hop(hop_record& hop) noexcept;

// The published hop numbered `index`, or null.
hop_record const* published_hop(origin_record const& record, size_t index) noexcept;

size_t live_records(record_table const& table) noexcept;

// The process's records, zero at load.
extern record_table process_records;

} // namespace origin
} // namespace callsnap
} // namespace zelnor

#endif
