/*
 * Keeps throw counts per distinct trace in one anonymous mapping laid out as header, index, slots.
 * A trace's hash picks the index entry where probing starts; the entry leads to a slot, or is
 * empty and takes the next unused one. Slots are filled before `used` is raised with release
 * order, so a reader that loads `used` with acquire sees them whole. merge_site goes through the
 * same lookup to add one table's slot to another.
 */
#include "profile/site_table.h"

#include <string.h>
#include <sys/mman.h>

#include <new>

namespace zelnor {
namespace callsnap {
namespace profile {

namespace {

// `to` need not be a power of two: 100 rounded up to 8 is 107 / 8 * 8 = 104.
size_t round_up(size_t bytes, size_t to) noexcept
{
    return (bytes + to - 1) / to * to;
}

// Twice the slots or more, a power of two: probes stay short when full.
uint32_t index_entries(uint32_t capacity) noexcept
{
    // A capacity of 100 needs 200 entries and gets 256. The power of two lets `index_mask` stand
    // in for a modulo.
    uint32_t entries = 16;
    while (entries < 2 * capacity)
        entries *= 2;
    return entries;
}

// The hash goes first, as it rules out most other traces without reading the frames. A cut trace
// and a whole one with equal frames are two sites. The type name is not compared, so a slot keeps
// the name of its first throw.
bool same_trace(site_slot const& slot, void const* const* frames, size_t count, bool cut, uint32_t hash) noexcept
{
    return slot.hash == hash && slot.frame_count == count && slot.cut == cut
        && memcmp(slot.frames, frames, count * sizeof frames[0]) == 0;
}

// The index entry that holds the trace, or the empty one where it belongs.
uint32_t* index_entry_of(site_table& table, void const* const* frames, size_t count, bool cut, uint32_t hash) noexcept
{
    // Linear probing that wraps at the end. The loop ends because at least half of the entries are
    // empty even when all slots are taken, and no single entry is ever removed, so an empty one
    // proves the trace is absent.
    for (uint32_t at = hash & table.index_mask;; at = (at + 1) & table.index_mask) {
        uint32_t* const entry = &table.index[at];
        if (*entry == 0 || same_trace(table.slots[*entry - 1], frames, count, cut, hash))
            return entry;
    }
}

} // namespace

site_table* map_site_table(uint32_t capacity) noexcept
{
    uint32_t const entries = index_entries(capacity);
    size_t const header = round_up(sizeof(site_table), alignof(site_slot));
    size_t const index = round_up(entries * sizeof(uint32_t), alignof(site_slot));
    size_t const bytes = header + index + size_t{capacity} * sizeof(site_slot);
    // Only the pages a thread fills become resident: slots are taken in
    // order, and the index is a few pages.
    void* const memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (memory == MAP_FAILED)
        return nullptr;
    char* const base = static_cast<char*>(memory);
    // Only the header is constructed. Index and slots rely on the mapping's zeroed pages, where a
    // 0 entry means empty. The generation starts at 0 and the state as free; the caller sets both.
    site_table* const table = new (base) site_table();
    table->mapped_bytes = bytes;
    table->capacity = capacity;
    table->index_mask = entries - 1;
    table->index = reinterpret_cast<uint32_t*>(base + header);
    table->slots = reinterpret_cast<site_slot*>(base + header + index);
    return table;
}

uint32_t hash_frames(void const* const* frames, size_t count) noexcept
{
    uint64_t h = 0x9e3779b97f4a7c15ull ^ count;
    for (size_t i = 0; i < count; ++i) {
        h ^= reinterpret_cast<uintptr_t>(frames[i]);
        h *= 0xff51afd7ed558ccdull;
        // Multiplying carries bits only upwards; this brings the high half back down, so that each
        // frame reaches the low bits that pick the index entry.
        h ^= h >> 32;
    }
    return static_cast<uint32_t>(h ^ (h >> 29));
}

// `count` must be at most site_frames, the room a slot has. A new slot comes back with a count of
// 0: adding the throw is the caller's part.
site_slot* find_or_add_site(site_table& table, void const* const* frames, size_t count, bool cut, uint32_t hash,
                            char const* type_name) noexcept
{
    uint32_t* const entry = index_entry_of(table, frames, count, cut, hash);
    if (*entry != 0)
        return &table.slots[*entry - 1];
    uint32_t const used = table.used.load(std::memory_order_relaxed);
    if (used == table.capacity)
        return nullptr;
    site_slot& slot = table.slots[used];
    // The slot may hold counts from before a clear_site_table, which does not wipe slots.
    slot.count.store(0, std::memory_order_relaxed);
    slot.caught_at.store(0, std::memory_order_relaxed);
    slot.caught_elsewhere.store(false, std::memory_order_relaxed);
    slot.hash = hash;
    slot.frame_count = static_cast<uint32_t>(count);
    slot.cut = cut;
    size_t name_length = type_name != nullptr ? strnlen(type_name, type_name_bytes - 1) : 0;
    if (name_length > 0)
        memcpy(slot.type_name, type_name, name_length);
    slot.type_name[name_length] = '\0';
    memcpy(slot.frames, frames, count * sizeof frames[0]);
    *entry = used + 1;
    table.used.store(used + 1, std::memory_order_release);
    return &slot;
}

void merge_site(site_table& into, site_slot const& from, uint64_t count) noexcept
{
    site_slot* const slot =
        find_or_add_site(into, from.frames, from.frame_count, from.cut, from.hash, from.type_name);
    if (slot == nullptr) {
        into.not_counted.store(into.not_counted.load(std::memory_order_relaxed) + count, std::memory_order_relaxed);
        return;
    }
    // A plain load and store is enough, as `into` has one writer.
    slot->count.store(slot->count.load(std::memory_order_relaxed) + count, std::memory_order_relaxed);
    uintptr_t const caught = from.caught_at.load(std::memory_order_relaxed);
    uintptr_t const known = slot->caught_at.load(std::memory_order_relaxed);
    // The first known catch address stays. If 0x20 is kept and 0x30 arrives, 0x20 remains and
    // `caught_elsewhere` is set; a 0 on either side is no disagreement.
    if (known == 0)
        slot->caught_at.store(caught, std::memory_order_relaxed);
    if (from.caught_elsewhere.load(std::memory_order_relaxed) || (known != 0 && caught != 0 && caught != known))
        slot->caught_elsewhere.store(true, std::memory_order_relaxed);
}

void clear_site_table(site_table& table) noexcept
{
    table.used.store(0, std::memory_order_relaxed);
    table.not_counted.store(0, std::memory_order_relaxed);
    memset(table.in_flight, 0, sizeof table.in_flight);
    table.next_in_flight = 0;
    // Emptying the index is what makes the old traces unfindable; the slots are overwritten as
    // they are claimed again.
    memset(table.index, 0, (size_t{table.index_mask} + 1) * sizeof table.index[0]);
}

} // namespace profile
} // namespace callsnap
} // namespace zelnor
