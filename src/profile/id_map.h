// Write-time lookups: a map of 64-bit keys to numbers, and a pool that gives
// each distinct string one number (the pprof string table, the flame graph's
// frame names). Both grow on the heap; a failed growth marks them failed.
#ifndef ZELNOR_CALLSNAP_PROFILE_ID_MAP_H
#define ZELNOR_CALLSNAP_PROFILE_ID_MAP_H

#include <stddef.h>
#include <stdint.h>

namespace zelnor {
namespace callsnap {
namespace profile {

struct id_map {
    uint64_t* keys;
    uint32_t* values; // value + 1; 0 is empty
    size_t mask;
    size_t count;
    bool failed;
};

// The number kept for `key` into `*value`; false when there is none.
bool find_id(id_map const& map, uint64_t key, uint32_t* value) noexcept;
// Keeps `value` for `key`; false when the map could not grow.
bool add_id(id_map& map, uint64_t key, uint32_t value) noexcept;
void release(id_map& map) noexcept;

struct string_pool {
    char** strings; // owned copies, in the order first seen
    size_t count;
    size_t capacity;
    id_map by_hash; // hash → index of the first string with that hash
    uint32_t* next_same_hash; // per string: index + 1 of the next one
    bool failed;
};

// The number of `text` (a copy is kept), from 0 in the order first seen;
// 0 when the pool failed.
uint32_t intern(string_pool& pool, char const* text) noexcept;
void release(string_pool& pool) noexcept;

} // namespace profile
} // namespace callsnap
} // namespace zelnor

#endif
