/*
 * Packs what was learned of one return address into a single heap block and finds it again by that
 * address. An answer_builder gathers strings as offsets into its own buffer; cache_add copies that
 * buffer behind the record and turns the offsets into pointers, so the builder can be reused. The
 * slots and the answers share one private heap, and an answer stays valid until cache_clear, which
 * cache_add calls itself at the limit.
 */
#include "symbols/windows/answer.h"

#include <string.h>

namespace zelnor {
namespace callsnap {
namespace symbols {

void builder_start(answer_builder& b)
{
    b.place_count = 0;
    b.text[0] = '\0';
    b.used = 1; // offset 0 is the empty string
    b.module = 0;
}

size_t builder_add(answer_builder& b, wchar_t const* text)
{
    if (text == nullptr || text[0] == L'\0')
        return 0;
    size_t const room = builder_text_size - b.used;
    int const written = WideCharToMultiByte(CP_UTF8, 0, text, -1, b.text + b.used, static_cast<int>(room),
                                            nullptr, nullptr);
    if (written <= 0)
        return 0;
    size_t const offset = b.used;
    b.used += static_cast<size_t>(written);
    return offset;
}

size_t builder_add_utf8(answer_builder& b, char const* text)
{
    size_t const length = strlen(text);
    // The added 1 is the NUL: with 16380 bytes used, 4 remain, so a name of 3 bytes fits and one
    // of 4 answers offset 0.
    if (length == 0 || length + 1 > builder_text_size - b.used)
        return 0;
    size_t const offset = b.used;
    memcpy(b.text + offset, text, length + 1);
    b.used += length + 1;
    return offset;
}

bool builder_add_place(answer_builder& b, size_t function, size_t file, size_t line)
{
    if (b.place_count == max_places)
        return false;
    b.function[b.place_count] = function;
    b.file[b.place_count] = file;
    b.line[b.place_count] = line;
    ++b.place_count;
    return true;
}

namespace {

size_t slot_of(uintptr_t address)
{
    // Fibonacci hashing spreads nearby return addresses over the table.
    uint64_t const mixed = static_cast<uint64_t>(address) * 0x9E3779B97F4A7C15ull;
    // The shift leaves the top 13 bits of the product, 0 to 8191, one value for each slot.
    return static_cast<size_t>(mixed >> 51) & (answer_cache_slots - 1);
}

bool cache_ready(answer_cache& cache)
{
    // Heap and table are made separately, so when only the table could not be had, the next call
    // keeps the heap and tries the table again.
    if (cache.heap == nullptr) {
        cache.heap = HeapCreate(0, 0, 0);
        cache.count = 0;
        cache.slots = nullptr;
    }
    if (cache.heap != nullptr && cache.slots == nullptr)
        cache.slots = static_cast<answer**>(
            HeapAlloc(cache.heap, HEAP_ZERO_MEMORY, answer_cache_slots * sizeof(answer*)));
    return cache.slots != nullptr;
}

} // namespace

answer const* cache_find(answer_cache const& cache, uintptr_t address)
{
    if (cache.slots == nullptr)
        return nullptr;
    // Ends because at most half the slots are taken. Answers are never removed singly, so an empty
    // slot proves the address absent.
    for (size_t i = slot_of(address);; i = (i + 1) & (answer_cache_slots - 1)) {
        answer const* const a = cache.slots[i];
        if (a == nullptr || a->address == address)
            return a;
    }
}

void cache_clear(answer_cache& cache)
{
    if (cache.heap != nullptr)
        HeapDestroy(cache.heap);
    cache.heap = nullptr;
    cache.slots = nullptr;
    cache.count = 0;
}

answer const* cache_add(answer_cache& cache, uintptr_t address, answer_builder const& b)
{
    if (cache.count >= answer_cache_limit)
        cache_clear(cache);
    if (!cache_ready(cache))
        return nullptr;
    size_t const size = sizeof(answer) + b.place_count * sizeof(place_text) + b.used;
    void* const block = HeapAlloc(cache.heap, 0, size);
    if (block == nullptr)
        return nullptr;
    auto* const a = static_cast<answer*>(block);
    // Places come before text because they need alignment and characters do not.
    auto* const places = reinterpret_cast<place_text*>(a + 1);
    char* const text = reinterpret_cast<char*>(places + b.place_count);
    memcpy(text, b.text, b.used);
    for (size_t i = 0; i < b.place_count; ++i)
        places[i] = place_text{text + b.function[i], text + b.file[i], b.line[i]};
    *a = answer{address, text + b.module, b.place_count, places};
    // An address kept already is not noticed: its second answer takes a later slot, and cache_find
    // goes on returning the first.
    size_t i = slot_of(address);
    while (cache.slots[i] != nullptr)
        i = (i + 1) & (answer_cache_slots - 1);
    cache.slots[i] = a;
    ++cache.count;
    return a;
}

} // namespace symbols
} // namespace callsnap
} // namespace zelnor
