/*
 * Builds text in the caller's buffer without the heap: the string and number forms all end in the
 * sized append, and write_out sends the result and empties the buffer for reuse.
 */
#include "reports/safe_text.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

namespace zelnor {
namespace callsnap {
namespace reports {

void append(safe_text& text, char const* part, size_t size) noexcept
{
    // Relies on size staying within the buffer, or this wraps; with 6140 bytes held, a 10-byte
    // part keeps 4.
    size_t const room = sizeof text.data - text.size;
    size_t const n = size < room ? size : room;
    memcpy(text.data + text.size, part, n);
    text.size += n;
}

void append(safe_text& text, char const* part) noexcept
{
    append(text, part, strlen(part));
}

void append_hex(safe_text& text, uintptr_t value, int digits) noexcept
{
    // Filled from the end, so 0x2a with `digits` 4 gives "0x002a"; `digits` must not exceed two
    // per byte of `value`.
    char buffer[2 + 2 * sizeof value];
    size_t at = sizeof buffer;
    do {
        buffer[--at] = "0123456789abcdef"[value & 15];
        value >>= 4;
        --digits;
    } while (value != 0 || digits > 0);
    buffer[--at] = 'x';
    buffer[--at] = '0';
    append(text, buffer + at, sizeof buffer - at);
}

void append_decimal(safe_text& text, uintmax_t value) noexcept
{
    char buffer[24];
    size_t at = sizeof buffer;
    // Runs once even for 0, giving "0".
    do {
        buffer[--at] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    append(text, buffer + at, sizeof buffer - at);
}

void write_all(int fd, char const* data, size_t size) noexcept
{
    while (size > 0) {
        ssize_t const n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        // Any other error drops the rest, unreported.
        if (n <= 0)
            return;
        data += n;
        size -= static_cast<size_t>(n);
    }
}

void write_out(int fd, safe_text& text) noexcept
{
    write_all(fd, text.data, text.size);
    // Emptied even when the write failed.
    text.size = 0;
}

} // namespace reports
} // namespace callsnap
} // namespace zelnor
