// One thread's count of its throws by throw-site trace: a fixed number of
// slots, filled in order, found through an open-addressing index of the
// traces' hashes. Made once per thread, in one mapping, so that a throw
// never allocates or waits on another thread: only the owning thread writes
// a table, and a reader (the snapshot) reads what the owner has published.
#ifndef ZELNOR_CALLSNAP_PROFILE_SITE_TABLE_H
#define ZELNOR_CALLSNAP_PROFILE_SITE_TABLE_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>

namespace zelnor {
namespace callsnap {
namespace profile {

// The most frames kept of a throw's trace, innermost first.
constexpr size_t site_frames = 64;
// The most bytes kept of the thrown type's mangled name, its NUL included.
constexpr size_t type_name_bytes = 128;
// Exceptions thrown and not yet caught on one thread whose catch clause is
// still looked for. Deeper nesting forgets the oldest.
constexpr size_t in_flight_slots = 8;

struct site_slot {
    // Written by the owner, read by any thread.
    std::atomic<uint64_t> count;
    // A return address in the function whose catch clause first took an
    // exception thrown here; 0 until one is seen.
    std::atomic<uintptr_t> caught_at;
    // Set when another throw of this trace was first caught elsewhere.
    std::atomic<bool> caught_elsewhere;
    // Written before the slot is published, never changed after.
    uint32_t hash;
    uint32_t frame_count;
    bool cut; // the stack went on beyond site_frames
    char type_name[type_name_bytes];
    void const* frames[site_frames];
};

struct in_flight_throw {
    uintptr_t object; // 0: free
    uint32_t slot;
};

enum table_state : int { table_free = 0, table_owned = 1 };

struct site_table {
    // The process's list of tables; set before the table is published and
    // never changed, so the list only grows.
    site_table* next;
    std::atomic<int> state;
    // The reset the table's contents belong to (tables.h).
    std::atomic<uint32_t> generation;
    // Slots [0, used) are published.
    std::atomic<uint32_t> used;
    // Throws no slot held. Every other throw is in its slot's count, so
    // the table's total is the sum of both: never out of step.
    std::atomic<uint64_t> not_counted;
    size_t mapped_bytes;
    uint32_t capacity;
    uint32_t index_mask; // the index has index_mask + 1 entries
    // The owner's alone.
    in_flight_throw in_flight[in_flight_slots];
    uint32_t next_in_flight;
    // slot + 1 per entry; 0 is empty.
    uint32_t* index;
    site_slot* slots;
};

// A table with room for `capacity` traces, zeroed, in one anonymous
// mapping; null when the mapping fails.
site_table* map_site_table(uint32_t capacity) noexcept;

uint32_t hash_frames(void const* const* frames, size_t count) noexcept;

// The slot of this trace, claimed and filled (with `type_name`) when it is
// new; null when the table is full. Owner only.
site_slot* find_or_add_site(site_table& table, void const* const* frames, size_t count, bool cut, uint32_t hash,
                            char const* type_name) noexcept;

// Adds `count` throws of the slot `from` (of another table) to `into`:
// merged with its trace's slot, or counted as not counted when full.
// `into` must not be written by another thread meanwhile.
void merge_site(site_table& into, site_slot const& from, uint64_t count) noexcept;

// Empties the table's slots, its not-counted throws and its throws in flight; the generation is
// left to the caller. Owner only (or under the process lock for a table
// nobody owns).
void clear_site_table(site_table& table) noexcept;

} // namespace profile
} // namespace callsnap
} // namespace zelnor

#endif
