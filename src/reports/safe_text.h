// Text built in a fixed buffer and written with write(2) alone: usable in a
// signal handler, a forked child, or wherever the heap may be locked.
#ifndef CALLSNAP_REPORTS_SAFE_TEXT_H
#define CALLSNAP_REPORTS_SAFE_TEXT_H

#include <stddef.h>
#include <stdint.h>

namespace zelnor {
namespace callsnap {
namespace reports {

// What does not fit is cut. Room for a raw frame line with a whole path.
struct safe_text {
    char data[6144];
    size_t size;
};

void append(safe_text& text, char const* part) noexcept;
void append(safe_text& text, char const* part, size_t size) noexcept;
// "0x" and at least `digits` hex digits.
void append_hex(safe_text& text, uintptr_t value, int digits = 1) noexcept;
void append_decimal(safe_text& text, uintmax_t value) noexcept;

// Writes all of it (retrying short writes and EINTR), then empties it.
void write_out(int fd, safe_text& text) noexcept;
void write_all(int fd, char const* data, size_t size) noexcept;

} // namespace reports
} // namespace callsnap
} // namespace zelnor

#endif
