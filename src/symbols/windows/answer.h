// What is known of one frame, kept in one heap block, and the cache of such
// answers keyed by return address. Plain records: the Windows symbolising
// DLL is built without a C++ library.
#ifndef CALLSNAP_SYMBOLS_WINDOWS_ANSWER_H
#define CALLSNAP_SYMBOLS_WINDOWS_ANSWER_H

#include <stddef.h>
#include <stdint.h>

#include "platform/windows/win32.h"

namespace zelnor {
namespace callsnap {
namespace symbols {

// A function at the frame: for the innermost, the line the address lies on;
// for each function it was inlined into, the line of that inlined call.
struct place_text {
    char const* function; // never null; empty when unknown
    char const* file;     // never null; empty when unknown
    size_t line;          // 0 when unknown
};

struct answer {
    uintptr_t address;
    char const* module;       // the module's path; empty when no module holds the address
    size_t place_count;       // 0 when nothing is known of the function
    place_text const* places; // innermost first
};

enum : size_t { max_places = 32, builder_text_size = 16384 };

// An answer being put together: strings are kept as offsets into `text`.
struct answer_builder {
    size_t module;
    size_t place_count;
    size_t function[max_places];
    size_t file[max_places];
    size_t line[max_places];
    size_t used;
    char text[builder_text_size];
};

void builder_start(answer_builder& b);
// Appends a UTF-16 string as UTF-8 with its NUL and returns its offset (the
// empty string's when it does not fit).
size_t builder_add(answer_builder& b, wchar_t const* text);
size_t builder_add_utf8(answer_builder& b, char const* text);
// Appends a place; false when the answer holds max_places already.
bool builder_add_place(answer_builder& b, size_t function, size_t file, size_t line);

// The answers kept, at most answer_cache_limit, in a private heap: dropping
// them all is one HeapDestroy.
enum : size_t { answer_cache_limit = 4096, answer_cache_slots = 8192 };

struct answer_cache {
    HANDLE heap;
    answer** slots;
    size_t count;
};

answer const* cache_find(answer_cache const& cache, uintptr_t address);
// Keeps the built answer for `address` (forgetting every answer first when
// the cache is full) and returns it; null when no memory can be had.
answer const* cache_add(answer_cache& cache, uintptr_t address, answer_builder const& b);
void cache_clear(answer_cache& cache);

} // namespace symbols
} // namespace callsnap
} // namespace zelnor

#endif
