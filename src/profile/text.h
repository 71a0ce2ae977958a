// Text and bytes built on the heap at write time, and files written whole.
// A buffer that could not grow stays failed, and writing it fails.
#ifndef ZELNOR_CALLSNAP_PROFILE_TEXT_H
#define ZELNOR_CALLSNAP_PROFILE_TEXT_H

#include <stddef.h>
#include <stdint.h>

namespace zelnor {
namespace callsnap {
namespace profile {

struct text_buffer {
    char* data;
    size_t size;
    size_t capacity;
    bool failed;
};

void put(text_buffer& text, char const* part) noexcept;
void put(text_buffer& text, char const* part, size_t size) noexcept;
void put_char(text_buffer& text, char c) noexcept;
void put_decimal(text_buffer& text, uint64_t value) noexcept;
void put_hex(text_buffer& text, uint64_t value) noexcept; // "0x..."
// The value with `decimals` digits after the point (rounded).
void put_fixed(text_buffer& text, double value, int decimals) noexcept;
// Text escaped for XML character data and attribute values.
void put_xml(text_buffer& text, char const* part) noexcept;
void release(text_buffer& text) noexcept;

// Writes the bytes to a file beside `path`, then renames it over `path`, so
// that a reader never sees half a profile. False when any step fails.
bool write_whole_file(char const* path, char const* data, size_t size) noexcept;

// The part of `path` after its last '/'.
char const* base_name(char const* path) noexcept;

// True when `text` ends with `ending`.
bool ends_with(char const* text, char const* ending) noexcept;

} // namespace profile
} // namespace callsnap
} // namespace zelnor

#endif
