// Reading DWARF's bytes where libdw's own readers cost too much for a first
// lookup: the encodings, and the debug sections of an ELF file as libdw
// holds them (uncompressed in memory already).
#ifndef CALLSNAP_SYMBOLS_DWARF_BYTES_H
#define CALLSNAP_SYMBOLS_DWARF_BYTES_H

#include <libelf.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace zelnor {
namespace callsnap {
namespace symbols {

struct byte_span {
    uint8_t const* begin = nullptr;
    uint8_t const* end = nullptr;
    bool holds(uint8_t const* at) const { return at >= begin && at < end; }
    size_t size() const { return static_cast<size_t>(end - begin); }
};

inline bool read_uleb(uint8_t const*& at, uint8_t const* end, uint64_t& value)
{
    if (at < end && *at < 0x80) { // most values: one byte
        value = *at++;
        return true;
    }
    value = 0;
    for (unsigned shift = 0; at < end; shift += 7) {
        uint8_t const byte = *at++;
        if (shift < 64)
            value |= static_cast<uint64_t>(byte & 0x7f) << shift;
        if ((byte & 0x80) == 0)
            return shift < 64;
    }
    return false;
}

inline bool read_sleb(uint8_t const*& at, uint8_t const* end, int64_t& value)
{
    uint64_t bits = 0;
    for (unsigned shift = 0; at < end; shift += 7) {
        uint8_t const byte = *at++;
        if (shift < 64)
            bits |= static_cast<uint64_t>(byte & 0x7f) << shift;
        if ((byte & 0x80) == 0) {
            if (shift + 7 < 64 && (byte & 0x40) != 0)
                bits |= ~uint64_t(0) << (shift + 7);
            value = static_cast<int64_t>(bits);
            return shift < 64;
        }
    }
    return false;
}

inline bool skip_leb(uint8_t const*& at, uint8_t const* end)
{
    while (at < end)
        if ((*at++ & 0x80) == 0)
            return true;
    return false;
}

inline bool skip(uint8_t const*& at, uint8_t const* end, uint64_t bytes)
{
    if (bytes > static_cast<uint64_t>(end - at))
        return false;
    at += bytes;
    return true;
}

// Little-endian: the readers take only files of the host's order, which is.
inline uint64_t read_little(uint8_t const* at, unsigned bytes)
{
    // The common sizes in one load each where the host is little-endian.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    switch (bytes) {
    case 1:
        return at[0];
    case 2: {
        uint16_t value;
        memcpy(&value, at, 2);
        return value;
    }
    case 4: {
        uint32_t value;
        memcpy(&value, at, 4);
        return value;
    }
    case 8: {
        uint64_t value;
        memcpy(&value, at, 8);
        return value;
    }
    default:
        break;
    }
#endif
    uint64_t value = 0;
    for (unsigned i = bytes; i > 0; --i)
        value = value << 8 | at[i - 1];
    return value;
}

inline bool read_fixed(uint8_t const*& at, uint8_t const* end, unsigned bytes, uint64_t& value)
{
    if (bytes > 8 || bytes > static_cast<uint64_t>(end - at))
        return false;
    value = read_little(at, bytes);
    at += bytes;
    return true;
}

// The sections the readers use; an empty span for one absent or still
// compressed. `usable` is false for a file they do not take on at all
// (another byte order, a package of split units).
struct debug_sections {
    bool usable = false;
    byte_span info, abbrev, line, line_str, str, ranges, rnglists;
};
debug_sections find_debug_sections(Elf* elf);

// The addresses one pass of a reader is for, sorted without repeats, at
// most max_pass_addresses: the lookups a trace makes in one unit, answered
// together instead of a pass each.
struct pass_for {
    uint64_t const* addresses;
    size_t count;
};
constexpr size_t max_pass_addresses = 64;

} // namespace symbols
} // namespace callsnap
} // namespace zelnor

#endif
