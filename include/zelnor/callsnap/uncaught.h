// Opt-in reports of uncaught exceptions and of fatal signals, exported by the symbolising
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

// Installs handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT and SIGTRAP
// that write to standard error, with async-signal-safe calls only, the
// signal, its code and the fault address, then one line per frame from the
// interrupted instruction outward (number, address, module+offset,
// build-id), then the same frames with names, files and lines made by a
// child process (callsnap-symbolize when found, see README) that is given
// 10 s. Then they restore the dispositions found at installation and let
// the signal end the process as it would have (same status, same core).
// The calling thread gets an alternate signal stack of its own (unless it
// has one), so that its stack overflow is reported too; other threads'
// overflows are reported only where they have one. The frames need the
// walking backend (linked, or brought by the throw capture); without it
// only the interrupted instruction is shown. Call it once at start-up;
// further calls change nothing.
ZELNOR_CALLSNAP_API void print_crashes() noexcept;

} // namespace callsnap
} // namespace zelnor

#endif
