// Reads of this process's memory that fail instead of faulting: a page that
// is gone, unreadable, or past the end of a file that shrank after it was
// mapped. Async-signal-safe, for the reports made while the process dies.
#ifndef CALLSNAP_REPORTS_SAFE_MEMORY_H
#define CALLSNAP_REPORTS_SAFE_MEMORY_H

#include <stddef.h>
#include <stdint.h>

namespace zelnor {
namespace callsnap {
namespace reports {

// Copies `size` bytes at `from` to `to`; false, with `to` in any state,
// when any of them cannot be read.
bool read_memory(void* to, uintptr_t from, size_t size) noexcept;

} // namespace reports
} // namespace callsnap
} // namespace zelnor

#endif
