#include "origin/record_table.h"

namespace zelnor {
namespace callsnap {
namespace origin {

record_table process_records;

namespace {

// Exceptions come from malloc, 16-byte aligned: the low bits say nothing.
size_t home_slot(uintptr_t object) noexcept
{
    uint64_t const mixed = (static_cast<uint64_t>(object) >> 4) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(mixed >> 54) % record_slots; // 1024 slots: top 10 bits
}

size_t slot_at(size_t home, size_t step) noexcept
{
    return (home + step) % record_slots;
}

void reset(origin_record& record) noexcept
{
    record.destructor = nullptr;
    record.hop_count.store(0, std::memory_order_relaxed);
    for (hop_record& hop : record.hops)
        hop.ready.store(false, std::memory_order_relaxed);
    record.frames[0] = nullptr;
}

} // namespace

origin_record* claim_record(record_table& table, uintptr_t object) noexcept
{
    size_t const home = home_slot(object);
    // A key equal to the object is stale: a live object has one address, and
    // this one is being thrown anew (its earlier life ended without the
    // destructor, through __cxa_free_exception).
    for (size_t step = 0; step < probe_window; ++step) {
        size_t const i = slot_at(home, step);
        if (table.keys[i].load(std::memory_order_acquire) == object) {
            reset(table.records[i]);
            return &table.records[i];
        }
    }
    for (size_t step = 0; step < probe_window; ++step) {
        size_t const i = slot_at(home, step);
        uintptr_t expected = 0;
        if (table.keys[i].load(std::memory_order_relaxed) == 0
            && table.keys[i].compare_exchange_strong(expected, object, std::memory_order_acquire)) {
            reset(table.records[i]);
            return &table.records[i];
        }
    }
    table.unrecorded.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
}

namespace {

size_t find_slot(record_table const& table, uintptr_t object) noexcept
{
    size_t const home = home_slot(object);
    for (size_t step = 0; step < probe_window; ++step) {
        size_t const i = slot_at(home, step);
        if (table.keys[i].load(std::memory_order_acquire) == object)
            return i;
    }
    return record_slots;
}

} // namespace

origin_record* find_record(record_table& table, uintptr_t object) noexcept
{
    if (object == 0)
        return nullptr;
    size_t const i = find_slot(table, object);
    return i < record_slots ? &table.records[i] : nullptr;
}

destructor_function release_record(record_table& table, uintptr_t object) noexcept
{
    size_t const i = find_slot(table, object);
    if (i == record_slots)
        return nullptr;
    destructor_function const destructor = table.records[i].destructor;
    // Everything written to the record before this store is seen by the
    // next claimer, which acquires the key.
    table.keys[i].store(0, std::memory_order_release);
    return destructor;
}

hop_record* begin_hop(origin_record& record) noexcept
{
    uint32_t const index = record.hop_count.fetch_add(1, std::memory_order_relaxed);
    return index < hop_slots ? &record.hops[index] : nullptr;
}

void publish_hop(hop_record& hop) noexcept
{
    hop.ready.store(true, std::memory_order_release);
}

hop_record const* published_hop(origin_record const& record, size_t index) noexcept
{
    if (index >= hop_slots || index >= record.hop_count.load(std::memory_order_relaxed))
        return nullptr;
    hop_record const& hop = record.hops[index];
    return hop.ready.load(std::memory_order_acquire) ? &hop : nullptr;
}

size_t live_records(record_table const& table) noexcept
{
    size_t live = 0;
    for (auto const& key : table.keys)
        live += key.load(std::memory_order_relaxed) != 0 ? 1 : 0;
    return live;
}

} // namespace origin
} // namespace callsnap
} // namespace zelnor
