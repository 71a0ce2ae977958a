/*
 * Maps a thrown object's address to its origin frames, its saved destructor and its rethrow hops,
 * with atomics ordering the threads. The address picks a bucket, whose list is searched by key:
 * claim_record fills a record there, find_record looks it up, and release_record empties it and
 * zeroes the key so that a later claim can reuse it. A hop goes from begin_hop through the
 * caller's writes to publish_hop, and published_hop shows it only after that last step.
 */
#include "origin/record_table.h"

#include <stdlib.h>
#include <string.h>

#include <new>

namespace zelnor {
namespace callsnap {
namespace origin {

record_table process_records;

namespace {

// Exceptions come from malloc, 16-byte aligned: the low bits say nothing.
size_t bucket_of(uintptr_t object) noexcept
{
    static_assert((record_buckets & (record_buckets - 1)) == 0, "a power of two");
    // Dropping four bits turns neighbours 0x1000 and 0x1010 into 0x100 and 0x101. The product is
    // 64 bits wide even where addresses are 32, so that the bits taken from 32 upwards exist; the
    // mask keeps 13 of them for 8192 buckets.
    uint64_t const mixed = (static_cast<uint64_t>(object) >> 4) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(mixed >> 32) & (record_buckets - 1);
}

// What the record held for an earlier exception goes with it.
void clear(origin_record& record) noexcept
{
    // free takes null, so a new or already released record passes through unharmed. The key is
    // left alone: its owner decides when the record becomes free.
    free(record.frames);
    record.frames = nullptr;
    free(record.hops.load(std::memory_order_relaxed));
    record.hops.store(nullptr, std::memory_order_relaxed);
    record.hop_count.store(0, std::memory_order_relaxed);
    record.destructor = nullptr;
}

// The whole list is searched for the same address before any free record is taken. Otherwise a
// free record ahead of a stale one could be claimed, leaving two records with one key.
origin_record* take_over(std::atomic<origin_record*> const& bucket, uintptr_t object) noexcept
{
    origin_record* const head = bucket.load(std::memory_order_acquire);
    // A key equal to the object is stale: a live object has one address, and
    // this one is being thrown anew (its earlier life ended without the
    // destructor, through __cxa_free_exception).
    for (origin_record* record = head; record != nullptr; record = record->next) {
        if (record->key.load(std::memory_order_acquire) == object)
            return record;
    }
    for (origin_record* record = head; record != nullptr; record = record->next) {
        uintptr_t expected = 0;
        // The plain load skips occupied records cheaply; the exchange decides between threads
        // after the same free one, and the loser moves on down the list.
        if (record->key.load(std::memory_order_relaxed) == 0
            && record->key.compare_exchange_strong(expected, object, std::memory_order_acquire))
            return record;
    }
    return nullptr;
}

origin_record* add_record(std::atomic<origin_record*>& bucket, uintptr_t object) noexcept
{
    void* const memory = malloc(sizeof(origin_record));
    if (memory == nullptr)
        return nullptr;
    origin_record* const record = new (memory) origin_record{};
    // Key and next are set before the release exchange makes the record reachable. A failed
    // exchange reloads head, so next must be set again on each turn.
    record->key.store(object, std::memory_order_relaxed);
    origin_record* head = bucket.load(std::memory_order_relaxed);
    do
        record->next = head;
    while (!bucket.compare_exchange_weak(head, record, std::memory_order_release, std::memory_order_relaxed));
    return record;
}

} // namespace

origin_record* claim_record(record_table& table, uintptr_t object, void const* const* frames, size_t count) noexcept
{
    std::atomic<origin_record*>& bucket = table.buckets[bucket_of(object)];
    // Allocated before a record is claimed, so running out of memory leaves no claimed record to
    // undo. Three frames take four pointers, the last for the null.
    void const** const kept = static_cast<void const**>(malloc((count + 1) * sizeof(void const*)));
    origin_record* record = kept != nullptr ? take_over(bucket, object) : nullptr;
    if (record == nullptr && kept != nullptr)
        record = add_record(bucket, object);
    if (record == nullptr) {
        free(kept);
        table.unrecorded.fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    }
    clear(*record);
    memcpy(kept, frames, count * sizeof(void const*));
    kept[count] = nullptr;
    record->frames = kept;
    return record;
}

origin_record* find_record(record_table& table, uintptr_t object) noexcept
{
    // 0 marks a free record, so searching for it would match one.
    if (object == 0)
        return nullptr;
    origin_record* record = table.buckets[bucket_of(object)].load(std::memory_order_acquire);
    for (; record != nullptr; record = record->next) {
        if (record->key.load(std::memory_order_acquire) == object)
            return record;
    }
    return nullptr;
}

destructor_function release_record(record_table& table, uintptr_t object) noexcept
{
    origin_record* const record = find_record(table, object);
    if (record == nullptr)
        return nullptr;
    // Read before clear sets it to null. Once the key is zeroed below, another thread may own the
    // record, so nothing here may touch it afterwards.
    destructor_function const destructor = record->destructor;
    clear(*record);
    // Everything written to the record before this store is seen by the
    // next claimer, which acquires the key.
    record->key.store(0, std::memory_order_release);
    return destructor;
}

hop_record* begin_hop(origin_record& record) noexcept
{
    // Each caller gets its own number, so no two threads share a slot. The eighth rethrow gets 7,
    // the last slot; the ninth gets 8 and no slot, yet leaves the count at 9.
    uint32_t const index = record.hop_count.fetch_add(1, std::memory_order_relaxed);
    if (index >= hop_slots)
        return nullptr;
    hop_record* hops = record.hops.load(std::memory_order_acquire);
    if (hops == nullptr) {
        // Two threads rethrowing at once may both make one: the first kept wins.
        void* const memory = malloc(hop_slots * sizeof(hop_record));
        if (memory == nullptr)
            return nullptr;
        hop_record* const made = static_cast<hop_record*>(memory);
        for (size_t i = 0; i < hop_slots; ++i)
            new (&made[i]) hop_record{};
        // On failure the exchange loads the winner's array into hops, so both threads end up with
        // slots in the same array and the spare one is freed.
        if (record.hops.compare_exchange_strong(hops, made, std::memory_order_acq_rel, std::memory_order_acquire))
            hops = made;
        else
            free(memory);
    }
    return &hops[index];
}

void publish_hop(hop_record& hop) noexcept
{
    // Must come after the thread and frames are written: a reader that sees true with acquire then
    // sees them as well.
    hop.ready.store(true, std::memory_order_release);
}

hop_record const* published_hop(origin_record const& record, size_t index) noexcept
{
    // The count alone is no bound for the array, as it runs past hop_slots. It also rises before
    // the array is made and the slot filled, hence the two checks that follow.
    if (index >= hop_slots || index >= record.hop_count.load(std::memory_order_relaxed))
        return nullptr;
    hop_record const* const hops = record.hops.load(std::memory_order_acquire);
    if (hops == nullptr)
        return nullptr;
    hop_record const& hop = hops[index];
    return hop.ready.load(std::memory_order_acquire) ? &hop : nullptr;
}

size_t live_records(record_table const& table) noexcept
{
    // Free records stay in their lists, so the walk covers every record ever added and counts
    // those with a key. Claims and releases may go on meanwhile, so the sum is no exact snapshot.
    size_t live = 0;
    for (auto const& bucket : table.buckets) {
        for (origin_record const* record = bucket.load(std::memory_order_acquire); record != nullptr;
             record = record->next)
            live += record->key.load(std::memory_order_relaxed) != 0 ? 1 : 0;
    }
    return live;
}

} // namespace origin
} // namespace callsnap
} // namespace zelnor
