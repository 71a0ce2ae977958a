// The records of live exceptions: one per thrown object, keyed by the
// object's address in a fixed array of buckets, each a list of records that
// only ever grows. A record whose exception has died is left in its list,
// free for the next exception that hashes there, so no list is ever
// unlinked under a reader: claiming, finding and releasing take no lock.
// Claiming allocates (a record when its bucket has no free one, and the
// exception's frames), as the runtime does for the exception itself.
#ifndef ZELNOR_CALLSNAP_ORIGIN_RECORD_TABLE_H
#define ZELNOR_CALLSNAP_ORIGIN_RECORD_TABLE_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>

namespace zelnor {
namespace callsnap {
namespace origin {

// Enough that a hundred thousand live exceptions make lists of a dozen.
constexpr size_t record_buckets = 8192;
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
    // The object's address; 0 while the record is free.
    std::atomic<uintptr_t> key;
    // Set before the record is published, never changed after.
    origin_record* next;
    // The exception's own destructor, which the release runs; may be null.
    destructor_function destructor;
    // The origin, terminated by a null; the exception's alone.
    void const** frames;
    // Every rethrow takes the next number; the first hop_slots are kept, in
    // an array made at the first rethrow.
    std::atomic<uint32_t> hop_count;
    std::atomic<hop_record*> hops;
};

struct record_table {
    std::atomic<origin_record*> buckets[record_buckets];
    std::atomic<size_t> unrecorded;
};

// Claims a record for a new object and keeps a copy of its `count` frames.
// A record keyed by the object already is stale (an object at that address
// ended without its destructor) and is taken over. Null, and one more
// unrecorded, when memory runs out.
origin_record* claim_record(record_table& table, uintptr_t object, void const* const* frames,
                            size_t count) noexcept;

// The record of a live object, or null.
origin_record* find_record(record_table& table, uintptr_t object) noexcept;

// Frees the object's record and answers the destructor it kept; the caller
// runs it. Called once per recorded object, by whoever drops its last
// reference.
destructor_function release_record(record_table& table, uintptr_t object) noexcept;

// The hop slot for the next rethrow, or null once hop_slots are taken or no
// memory is left (the rethrow is still counted). The caller fills it, then
// publishes it.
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
