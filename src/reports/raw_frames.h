// Frames told by the module that holds them, with async-signal-safe calls
// only: the lines a report falls back to when names cannot be had, and that
// callsnap-symbolize reads later.
//   #3 0x00005581a2b4c0d0 /usr/bin/app+0x1139 build-id 3f2a…
//   #0 0x00005581a2b4c0d0 pc /usr/bin/app+0x1139 build-id 3f2a…
// The offset is the address in the module's own numbering (its ELF virtual
// address). "pc" marks an address that is an instruction itself, not a
// return address (the interrupted instruction of a signal). A module path
// too long to keep whole ends in " [cut]": only its build-id names it.
#ifndef CALLSNAP_REPORTS_RAW_FRAMES_H
#define CALLSNAP_REPORTS_RAW_FRAMES_H

#include <limits.h>
#include <stddef.h>
#include <stdint.h>

#include "reports/safe_text.h"

namespace zelnor {
namespace callsnap {
namespace reports {

// The module name of the kernel's vDSO, which has no file.
constexpr char vdso_module[] = "[vdso]";

// What follows a module path that was cut.
constexpr char cut_path_marker[] = " [cut]";

struct raw_frame {
    uintptr_t address;
    bool exact; // an instruction, not a return address
    char module[PATH_MAX]; // empty when no mapped file holds the address
    bool module_cut;       // `module` is the start of a longer path
    bool bias_known;
    uintptr_t bias;     // address - bias is the offset in the module
    char build_id[41];  // hex; empty when unknown
};

// Fills in the module, bias and build-id of each frame from /proc/self/maps
// and the headers of the modules that hold a frame, read so that a page
// that is gone is an error, not a fault. Frames stay without a module when
// the maps cannot be read.
void find_raw_modules(raw_frame* frames, size_t count) noexcept;

void append_raw_line(safe_text& text, size_t number, raw_frame const& frame) noexcept;

// The most one raw line takes.
constexpr size_t raw_line_room = PATH_MAX + sizeof cut_path_marker + 160;

// Appends the line, first writing what `text` holds to `fd` when the line
// might not fit after it.
void write_raw_line(int fd, safe_text& text, size_t number, raw_frame const& frame) noexcept;

} // namespace reports
} // namespace callsnap
} // namespace zelnor

#endif
