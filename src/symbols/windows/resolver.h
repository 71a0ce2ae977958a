// The process-wide DbgHelp state behind the Windows symbolising DLL: made on
// first use, kept in step with the loader, and used under one lock, since
// DbgHelp is not thread-safe.
#ifndef CALLSNAP_SYMBOLS_WINDOWS_RESOLVER_H
#define CALLSNAP_SYMBOLS_WINDOWS_RESOLVER_H

#include <stddef.h>

#include "symbols/windows/answer.h"

namespace zelnor {
namespace callsnap {
namespace symbols {

using answer_use = size_t (*)(answer const* known, void* context);

// Calls `use` under the lock with what is known of the frame at `address`
// (a return address, looked up one byte back): null when nothing is, or the
// address is null. Returns what `use` returned.
size_t with_answer(void const* address, answer_use use, void* context);

// The DbgHelp process handle of the state and its lock, for a stack walk
// from a context (crash reports). Both made on first use.
HANDLE lock_dbghelp();
void unlock_dbghelp();

} // namespace symbols
} // namespace callsnap
} // namespace zelnor

#endif
