/*
 * Maps 64-bit keys to 32-bit values by open addressing, and builds on that a string pool that
 * gives equal texts the same index. A slot holds its value plus one, so zeroed memory is an empty
 * table. intern looks up a text's hash, walks the chain of strings that share it, and appends a
 * copy when none matches. A failed allocation sets a flag that refuses further additions until
 * release. No locks are taken here.
 */
#include "profile/id_map.h"

#include <stdlib.h>
#include <string.h>

namespace zelnor {
namespace callsnap {
namespace profile {

namespace {

size_t slot_of(uint64_t key, size_t mask) noexcept
{
    key ^= key >> 33;
    key *= 0xff51afd7ed558ccdull;
    key ^= key >> 33;
    return static_cast<size_t>(key) & mask;
}

// The old arrays stay in place until both new ones exist, so entries already added can still be
// found after a failure.
bool grow(id_map& map) noexcept
{
    size_t const entries = map.keys == nullptr ? 64 : (map.mask + 1) * 2;
    uint64_t* const keys = static_cast<uint64_t*>(calloc(entries, sizeof(uint64_t)));
    uint32_t* const values = static_cast<uint32_t*>(calloc(entries, sizeof(uint32_t)));
    if (keys == nullptr || values == nullptr) {
        free(keys);
        free(values);
        map.failed = true;
        return false;
    }
    for (size_t i = 0; map.keys != nullptr && i <= map.mask; ++i) {
        if (map.values[i] == 0)
            continue;
        size_t at = slot_of(map.keys[i], entries - 1);
        while (values[at] != 0)
            at = (at + 1) & (entries - 1);
        keys[at] = map.keys[i];
        values[at] = map.values[i];
    }
    free(map.keys);
    free(map.values);
    map.keys = keys;
    map.values = values;
    map.mask = entries - 1;
    return true;
}

uint64_t hash_text(char const* text) noexcept
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (; *text != '\0'; ++text) {
        h ^= static_cast<unsigned char>(*text);
        h *= 0x100000001b3ull;
    }
    return h;
}

} // namespace

bool find_id(id_map const& map, uint64_t key, uint32_t* value) noexcept
{
    if (map.keys == nullptr)
        return false;
    for (size_t at = slot_of(key, map.mask); map.values[at] != 0; at = (at + 1) & map.mask) {
        if (map.keys[at] == key) {
            *value = map.values[at] - 1;
            return true;
        }
    }
    return false;
}

bool add_id(id_map& map, uint64_t key, uint32_t value) noexcept
{
    // Keeps the table at most half full, so that a probe always meets an empty slot and ends. Of
    // 64 slots 32 may be used; the 33rd entry gives 66 > 64 and doubles the table.
    if (map.failed || ((map.count + 1) * 2 > map.mask + 1 && !grow(map)) || map.keys == nullptr)
        return false;
    size_t at = slot_of(key, map.mask);
    while (map.values[at] != 0 && map.keys[at] != key)
        at = (at + 1) & map.mask;
    if (map.values[at] == 0)
        ++map.count;
    map.keys[at] = key;
    // A key already present takes the new value, which lets intern put a new string at the head of
    // its chain. UINT32_MAX would wrap to 0, the empty mark, so values must stay below it.
    map.values[at] = value + 1;
    return true;
}

void release(id_map& map) noexcept
{
    free(map.keys);
    free(map.values);
    map = id_map{};
}

// Returns 0 on failure, which is also the first string's index; pool.failed tells the two apart.
uint32_t intern(string_pool& pool, char const* text) noexcept
{
    if (pool.failed)
        return 0;
    uint64_t const hash = hash_text(text);
    // The chain of strings with this hash, as index + 1, newest first.
    uint32_t first = 0;
    if (!find_id(pool.by_hash, hash, &first))
        first = 0;
    for (uint32_t at = first; at != 0; at = pool.next_same_hash[at - 1]) {
        if (strcmp(pool.strings[at - 1], text) == 0)
            return at - 1;
    }
    if (pool.count == pool.capacity) {
        size_t const capacity = pool.capacity == 0 ? 256 : pool.capacity * 2;
        char** const strings = static_cast<char**>(realloc(pool.strings, capacity * sizeof(char*)));
        // A successful realloc has freed the old block, so each result is kept at once even if the
        // other fails. The capacity rises only when both arrays grew.
        if (strings != nullptr)
            pool.strings = strings;
        uint32_t* const next = static_cast<uint32_t*>(realloc(pool.next_same_hash, capacity * sizeof(uint32_t)));
        if (next != nullptr)
            pool.next_same_hash = next;
        if (strings == nullptr || next == nullptr) {
            pool.failed = true;
            return 0;
        }
        pool.capacity = capacity;
    }
    char* const copy = strdup(text);
    uint32_t const index = static_cast<uint32_t>(pool.count);
    // Chain links are index + 1: the first string has index 0 and link 1, which by_hash stores as
    // 2.
    if (copy == nullptr || !add_id(pool.by_hash, hash, index + 1)) {
        free(copy);
        pool.failed = true;
        return 0;
    }
    pool.strings[index] = copy;
    pool.next_same_hash[index] = first;
    ++pool.count;
    return index;
}

void release(string_pool& pool) noexcept
{
    for (size_t i = 0; i < pool.count; ++i)
        free(pool.strings[i]);
    free(pool.strings);
    free(pool.next_same_hash);
    release(pool.by_hash);
    pool = string_pool{};
}

} // namespace profile
} // namespace callsnap
} // namespace zelnor
