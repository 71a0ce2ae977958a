// DbgHelp as the Windows symbolising DLL uses it. The Windows SDK's and
// Wine's dbghelp.h both declare every function used here.
#ifndef CALLSNAP_SYMBOLS_WINDOWS_DBGHELP_H
#define CALLSNAP_SYMBOLS_WINDOWS_DBGHELP_H

#include "platform/windows/win32.h"

#include <dbghelp.h>

#endif
