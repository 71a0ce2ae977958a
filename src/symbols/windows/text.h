// Text written into a caller's buffer of fixed size: what fits is written,
// the whole length is counted, as snprintf does.
#ifndef CALLSNAP_SYMBOLS_WINDOWS_TEXT_H
#define CALLSNAP_SYMBOLS_WINDOWS_TEXT_H

#include <stddef.h>
#include <stdint.h>

#include "symbols/windows/answer.h"

namespace zelnor {
namespace callsnap {
namespace symbols {

struct bounded_text {
    char* out;
    size_t size;   // bytes of `out`, the NUL included
    size_t needed; // length of everything put, without the NUL
};

void put(bounded_text& t, char const* text);
void put_unsigned(bounded_text& t, uintmax_t value);
// 0x and the full width of a pointer in lowercase hex digits.
void put_address(bounded_text& t, uintptr_t address);
// 0x and eight hex digits: an exception code.
void put_hex32(bounded_text& t, uint32_t value);
// Ends the text with a NUL where it was cut, and returns `needed`.
size_t finish(bounded_text& t);

// "0x… in f at file:line (module)", then one line "    inlined into …" per
// function the innermost was inlined into, each line ended by a newline.
void put_frame(bounded_text& t, uintptr_t address, answer const& known);

} // namespace symbols
} // namespace callsnap
} // namespace zelnor

#endif
