// The text of one frame, as to_string and the C interface write it.
#ifndef CALLSNAP_SYMBOLS_FRAME_TEXT_H
#define CALLSNAP_SYMBOLS_FRAME_TEXT_H

#include <string>

#include "symbols/resolver.h"

namespace zelnor {
namespace callsnap {
namespace symbols {

// "0x… in f() at file:line (module)", then one line per function that f was
// inlined into. No newline at the end. Throws std::bad_alloc only.
void append_frame_text(std::string& out, void const* address, frame_symbols const& known);

} // namespace symbols
} // namespace callsnap
} // namespace zelnor

#endif
