// What the uncaught-exception and crash reports write to standard error.
#ifndef CALLSNAP_REPORTS_WINDOWS_REPORT_TEXT_H
#define CALLSNAP_REPORTS_WINDOWS_REPORT_TEXT_H

#include "platform/windows/win32.h"

namespace zelnor {
namespace callsnap {
namespace symbols {

// The code of every exception a C++ throw raises.
constexpr DWORD cpp_exception_code = 0xE06D7363;

// The type of the C++ exception of `record`, its what() when it is a
// std::exception, and its stack: the throw capture's trace when the program
// has it loaded, else the frames from `context` (the throw's own, while the
// search still runs), else the frames now.
void report_uncaught(EXCEPTION_RECORD const* record, CONTEXT const* context);

// The exception's kind, code and address, and the crashed thread's frames.
void report_crash(EXCEPTION_POINTERS const* pointers);

} // namespace symbols
} // namespace callsnap
} // namespace zelnor

#endif
