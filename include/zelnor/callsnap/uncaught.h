// An opt-in report of uncaught exceptions, exported by the symbolising
// library (zelnor_callsnap_symbols, Linux).
#ifndef ZELNOR_CALLSNAP_UNCAUGHT_H
#define ZELNOR_CALLSNAP_UNCAUGHT_H

#include "zelnor/callsnap/export.h"

namespace zelnor {
namespace callsnap {

// Installs a terminate handler that writes to standard error the type of the
// exception that escaped, its what() where it has one, and its stack with
// names, files and lines, then hands over to the handler installed before,
// so the process ends as it would have. The stack is the one at the first
// throw when the program links the origin library (followed by each rethrow
// it kept, with the rethrowing thread), else the one at the throw when it
// links the throw capture, else the one at terminate (which still holds the
// throw when nothing caught the exception). Call it once at start-up;
// further calls change nothing.
ZELNOR_CALLSNAP_API void print_uncaught_exceptions() noexcept;

} // namespace callsnap
} // namespace zelnor

#endif
