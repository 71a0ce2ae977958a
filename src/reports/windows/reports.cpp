// The reports of an uncaught C++ exception and of a crash, on standard
// error. One unhandled-exception filter serves both, and hands over to the
// filter installed before it, so the process ends as it would have.
//
// An exception nothing catches never reaches std::terminate here: the
// search finds no handler and the system calls the unhandled-exception
// filter, during the search, with the thrower's frames still on the stack.
// A terminate handler covers std::terminate called with an exception being
// handled (a throw out of a noexcept function) on the installing thread,
// as the runtime keeps terminate handlers per thread.
#include <stdint.h>

#include "symbols/windows/dbghelp.h"
#include "reports/windows/report_text.h"
#include "symbols/windows/resolver.h"
#include "zelnor/callsnap/describe.h"

// The runtime's slot for the record of the exception being handled.
extern "C" void** __cdecl __current_exception();

using terminate_function = void(__cdecl*)();
extern "C" __declspec(dllimport) terminate_function __cdecl set_terminate(terminate_function handler);
extern "C" __declspec(dllimport) __declspec(noreturn) void __cdecl abort();

namespace zelnor {
namespace callsnap {
namespace symbols {

namespace {

LONG volatile uncaught_wanted = 0;
LONG volatile crashes_wanted = 0;
LONG volatile filter_installed = 0;
LONG volatile reported = 0;
LPTOP_LEVEL_EXCEPTION_FILTER previous_filter = nullptr;
terminate_function previous_terminate = nullptr;

bool is_crash(DWORD code)
{
    switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_STACK_OVERFLOW:
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_PRIV_INSTRUCTION:
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_INT_OVERFLOW:
    case EXCEPTION_IN_PAGE_ERROR:
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
    case EXCEPTION_DATATYPE_MISALIGNMENT:
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
    case EXCEPTION_FLT_INVALID_OPERATION:
    case EXCEPTION_FLT_OVERFLOW:
    case EXCEPTION_FLT_UNDERFLOW:
    case EXCEPTION_FLT_STACK_CHECK:
    case EXCEPTION_NONCONTINUABLE_EXCEPTION:
        return true;
    default:
        return false;
    }
}

struct crash_job {
    EXCEPTION_POINTERS* pointers;
};

DWORD WINAPI write_crash(void* arg)
{
    report_crash(static_cast<crash_job*>(arg)->pointers);
    return 0;
}

LONG WINAPI on_unhandled(EXCEPTION_POINTERS* pointers)
{
    DWORD const code = pointers->ExceptionRecord->ExceptionCode;
    bool const cpp = code == cpp_exception_code && uncaught_wanted != 0;
    bool const crash = is_crash(code) && crashes_wanted != 0;
    if ((cpp || crash) && InterlockedExchange(&reported, 1) == 0) {
        if (cpp) {
            report_uncaught(pointers->ExceptionRecord, pointers->ContextRecord);
        } else {
            // On a thread of its own: this one may have no stack left, and
            // the report needs some.
            crash_job job{pointers};
            HANDLE const writer = CreateThread(nullptr, 256 * 1024, write_crash, &job, 0, nullptr);
            if (writer != nullptr) {
                WaitForSingleObject(writer, 30000);
                CloseHandle(writer);
            } else {
                report_crash(pointers);
            }
        }
    }
    return previous_filter != nullptr ? previous_filter(pointers) : EXCEPTION_CONTINUE_SEARCH;
}

void __cdecl on_terminate()
{
    if (uncaught_wanted != 0 && InterlockedExchange(&reported, 1) == 0) {
        if (auto const* const record = static_cast<EXCEPTION_RECORD const*>(*__current_exception()))
            report_uncaught(record, nullptr);
    }
    if (previous_terminate != nullptr)
        previous_terminate();
    abort();
}

void install_filter()
{
    // The state first, so the filter never makes it in a broken process.
    lock_dbghelp();
    unlock_dbghelp();
    if (InterlockedExchange(&filter_installed, 1) == 0)
        previous_filter = SetUnhandledExceptionFilter(on_unhandled);
}

} // namespace

} // namespace symbols
} // namespace callsnap
} // namespace zelnor

using namespace zelnor::callsnap::symbols;

extern "C" void zelnor_callsnap_print_uncaught_exceptions(void) noexcept
{
    install_filter();
    InterlockedExchange(&uncaught_wanted, 1);
    terminate_function const current = set_terminate(on_terminate);
    if (current != on_terminate)
        previous_terminate = current;
}

extern "C" void zelnor_callsnap_print_crashes(void) noexcept
{
    install_filter();
    InterlockedExchange(&crashes_wanted, 1);
}
