// The stack of the calling thread, and whether a signal handler runs on it.
#ifndef CALLSNAP_REPORTS_INTERRUPTED_H
#define CALLSNAP_REPORTS_INTERRUPTED_H

#include <stddef.h>
#include <stdint.h>

namespace zelnor {
namespace callsnap {
namespace reports {

// Stores up to `max` return addresses of this thread, innermost first;
// `skip` counts from this function's own frame (0 keeps an address inside
// it). Through the walking backend's collect when the program has it
// (lock-free, allocation-free), else through the unwinder's
// _Unwind_Backtrace (docs/WALK.md says when that is signal-safe).
size_t walk_this_thread(void const** out, size_t max, size_t skip) noexcept;

// Whether `return_address` is the start of the kernel's signal return
// sequence (glibc's restorer, or the vDSO's on i386): the frame a signal
// handler returns to. Reads the code bytes there.
bool returns_from_signal(void const* return_address) noexcept;

// Whether a walk that ended at `last` (a return address; with `exact` the
// interrupted instruction itself) was cut short there: no frame description
// covers it, so no unwinder can step past it, and the frames further out
// are missing. The outermost frames of a program and of its threads have
// one, which ends the walk. Lock-free where the walk is (the unwinder's
// _Unwind_Find_FDE: docs/WALK.md).
bool walk_cut_at(uintptr_t last, bool exact) noexcept;

// Finds the unwinder walk_cut_at asks; called where a report is installed,
// never in a handler.
void prepare_walk_cut_check() noexcept;

// The line a report writes after a trace cut short; any other line to
// callsnap-symbolize, which copies it.
extern char const walk_cut_line[];

} // namespace reports
} // namespace callsnap
} // namespace zelnor

#endif
