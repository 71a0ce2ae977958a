/*
 * Builds output in a growable heap buffer and puts finished bytes on disk. Each formatter turns
 * its value into characters and ends in the sized put, which gets its space from make_room, so
 * growth and failure are handled in one place. Callers can append without checking and look at
 * failed once at the end.
 */
#include "profile/text.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace zelnor {
namespace callsnap {
namespace profile {

namespace {

bool make_room(text_buffer& text, size_t more) noexcept
{
    if (text.failed)
        return false;
    if (text.size + more <= text.capacity)
        return true;
    // Doubling keeps appends cheap on average: with 4000 bytes held in 4096 and 5000 more to come,
    // the capacity goes 4096, 8192, 16384.
    size_t capacity = text.capacity < 4096 ? 4096 : text.capacity;
    while (capacity < text.size + more)
        capacity *= 2;
    char* const grown = static_cast<char*>(realloc(text.data, capacity));
    if (grown == nullptr) {
        // A failed realloc leaves the old block in place, so data still points to it and release
        // can free it.
        text.failed = true;
        return false;
    }
    text.data = grown;
    text.capacity = capacity;
    return true;
}

} // namespace

void put(text_buffer& text, char const* part, size_t size) noexcept
{
    if (size == 0 || !make_room(text, size))
        return;
    memcpy(text.data + text.size, part, size);
    text.size += size;
}

void put(text_buffer& text, char const* part) noexcept
{
    if (part != nullptr)
        put(text, part, strlen(part));
}

void put_char(text_buffer& text, char c) noexcept
{
    put(text, &c, 1);
}

void put_decimal(text_buffer& text, uint64_t value) noexcept
{
    char digits[24];
    size_t n = 0;
    // Digits fill the array from its end, lowest first: 42 puts '2' at index 23 and '4' at 22. The
    // do loop gives zero its one digit.
    do {
        digits[sizeof digits - ++n] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    put(text, digits + sizeof digits - n, n);
}

void put_hex(text_buffer& text, uint64_t value) noexcept
{
    char digits[24];
    size_t n = 0;
    do {
        digits[sizeof digits - ++n] = "0123456789abcdef"[value % 16];
        value /= 16;
    } while (value != 0);
    put(text, "0x");
    put(text, digits + sizeof digits - n, n);
}

void put_fixed(text_buffer& text, double value, int decimals) noexcept
{
    char number[64];
    int const n = snprintf(number, sizeof number, "%.*f", decimals, value);
    if (n > 0)
        put(text, number, static_cast<size_t>(n) < sizeof number ? static_cast<size_t>(n) : sizeof number - 1);
}

void put_xml(text_buffer& text, char const* part) noexcept
{
    for (char const* c = part; c != nullptr && *c != '\0'; ++c) {
        switch (*c) {
        case '&': put(text, "&amp;"); break;
        case '<': put(text, "&lt;"); break;
        case '>': put(text, "&gt;"); break;
        case '"': put(text, "&quot;"); break;
        case '\'': put(text, "&apos;"); break;
        // The cast matters where char is signed: bytes of UTF-8 text from 0x80 up would be
        // negative there and turn into spaces.
        default:
            // XML 1.0 allows no control characters but tab and line ends.
            put_char(text, static_cast<unsigned char>(*c) < 0x20 ? ' ' : *c);
        }
    }
}

void release(text_buffer& text) noexcept
{
    free(text.data);
    text = text_buffer{};
}

bool write_whole_file(char const* path, char const* data, size_t size) noexcept
{
    size_t const length = strlen(path);
    char* const temporary = static_cast<char*>(malloc(length + 32));
    if (temporary == nullptr)
        return false;
    snprintf(temporary, length + 32, "%s.%ld.tmp", path, static_cast<long>(getpid()));
    int const fd = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    bool ok = fd >= 0;
    while (ok && size > 0) {
        ssize_t const n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        // A short write just moves the data on; zero counts as failure, or the loop might never
        // end.
        ok = n > 0;
        if (ok) {
            data += n;
            size -= static_cast<size_t>(n);
        }
    }
    // close runs even after a failed write, so the descriptor is not leaked, and its own error
    // counts too.
    if (fd >= 0)
        ok = close(fd) == 0 && ok;
    ok = ok && rename(temporary, path) == 0;
    if (!ok)
        unlink(temporary);
    free(temporary);
    return ok;
}

char const* base_name(char const* path) noexcept
{
    char const* const slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

bool ends_with(char const* text, char const* ending) noexcept
{
    size_t const a = strlen(text);
    size_t const b = strlen(ending);
    // The length test comes first, since text + a - b would otherwise point before the text.
    return a >= b && memcmp(text + a - b, ending, b) == 0;
}

} // namespace profile
} // namespace callsnap
} // namespace zelnor
