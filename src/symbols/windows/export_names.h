// The nearest exported name at or below an address, from the module's own
// export table: what is known of a module shipped without its PDB.
#ifndef CALLSNAP_SYMBOLS_WINDOWS_EXPORT_NAMES_H
#define CALLSNAP_SYMBOLS_WINDOWS_EXPORT_NAMES_H

#include <stddef.h>

#include "platform/windows/win32.h"

namespace zelnor {
namespace callsnap {
namespace symbols {

// Copies into `name` (`size` bytes, cut to fit) the name of the exported
// function of the mapped module at `base` that starts nearest below or at
// `address`; false when there is none.
bool nearest_export(DWORD64 base, DWORD64 address, char* name, size_t size);

} // namespace symbols
} // namespace callsnap
} // namespace zelnor

#endif
