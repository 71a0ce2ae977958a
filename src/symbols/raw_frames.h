// Frames told by the module that holds them, with async-signal-safe calls
// only: the lines a report falls back to when names cannot be had, and that
// callsnap-symbolize reads later.
//   #3 0x00005581a2b4c0d0 /usr/bin/app+0x1139 build-id 3f2a…
//   #0 0x00005581a2b4c0d0 pc /usr/bin/app+0x1139 build-id 3f2a…
// The offset is the address in the module's own numbering (its ELF virtual
// address). "pc" marks an address that is an instruction itself, not a
// return address (the interrupted instruction of a signal).
#ifndef CALLSNAP_SYMBOLS_RAW_FRAMES_H
#define CALLSNAP_SYMBOLS_RAW_FRAMES_H

#include <stddef.h>
#include <stdint.h>

#include "symbols/safe_text.h"

namespace zelnor {
namespace callsnap {
namespace symbols {

struct raw_frame {
    uintptr_t address;
    bool exact; // an instruction, not a return address
    char module[256]; // empty when no mapped file holds the address
    bool bias_known;
    uintptr_t bias;     // address - bias is the offset in the module
    char build_id[41];  // hex; empty when unknown
};

// Fills in the module, bias and build-id of each frame from /proc/self/maps
// and the modules' headers in memory. Frames stay without a module when the
// maps cannot be read.
void find_raw_modules(raw_frame* frames, size_t count) noexcept;

void append_raw_line(safe_text& text, size_t number, raw_frame const& frame) noexcept;

} // namespace symbols
} // namespace callsnap
} // namespace zelnor

#endif
