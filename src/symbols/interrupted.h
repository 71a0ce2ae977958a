// The stack of the calling thread through the walking backend when the
// program has it, and whether a signal handler is running on it.
#ifndef CALLSNAP_SYMBOLS_INTERRUPTED_H
#define CALLSNAP_SYMBOLS_INTERRUPTED_H

#include <stddef.h>
#include <stdint.h>

namespace zelnor {
namespace callsnap {
namespace symbols {

// The walking backend's collect (lock-free, allocation-free), or null when
// the program does not link it. Weak: this library binds nothing of the
// others.
using collect_function = size_t (*)(void const** out, size_t max, size_t skip) noexcept;
collect_function walking_backend() noexcept;

// Whether `return_address` is the start of the kernel's signal return
// sequence (glibc's restorer, or the vDSO's on i386): the frame a signal
// handler returns to. Reads the code bytes there.
bool returns_from_signal(void const* return_address) noexcept;

} // namespace symbols
} // namespace callsnap
} // namespace zelnor

#endif
