// The modules loaded into DbgHelp, kept equal to the loader's.
#ifndef CALLSNAP_SYMBOLS_WINDOWS_MODULES_H
#define CALLSNAP_SYMBOLS_WINDOWS_MODULES_H

#include <stddef.h>

#include "platform/windows/win32.h"

namespace zelnor {
namespace callsnap {
namespace symbols {

struct module_entry {
    DWORD64 base;
    DWORD size;
    wchar_t* path; // in the process heap
};

struct module_table {
    module_entry* entries; // in the process heap, sorted by base
    size_t count;
    LONG seen; // the loader's change count at the last comparison
    bool listed;
};

// Starts counting the loader's loads and unloads (once per process).
void watch_modules();

// Loads into DbgHelp each module the loader has that `table` lacks, unloads
// each it no longer has, and says whether anything changed. Compares only
// when the loader reported a change since the last call, or always where it
// reports none.
bool sync_modules(module_table& table, HANDLE process);

// The module holding `address`; null when none does.
module_entry const* module_at(module_table const& table, DWORD64 address);

} // namespace symbols
} // namespace callsnap
} // namespace zelnor

#endif
