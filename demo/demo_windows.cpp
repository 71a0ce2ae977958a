// The Windows demo: throws through several functions, catches, and prints
// the stack at each throw with functions, files and lines through the
// symbolising DLL's C interface; then the calling thread's own stack; then
// lets an exception escape in a child process to show the uncaught-exception
// report. Built with the C headers and Win32 only, as every Windows module
// of this project is.
#include <stdio.h>
#include <string.h>

#include "platform/windows/win32.h"
#include "zelnor/callsnap/describe.h"
#include "zelnor/callsnap/frames.h"
#include "zelnor/callsnap/onthrow.h"

#define DEMO_NOINLINE __declspec(noinline)

namespace demo {

struct failure {
    char const* what;
};

void print_frames(void const* const* frames, size_t count)
{
    if (count == 0)
        printf("    (none recorded)\n");
    for (size_t i = 0; i < count; ++i) {
        char text[1024];
        // Past the thread's first function the walk may find words that
        // are no return addresses: the trace ends at the first of those.
        if (zelnor_callsnap_describe(frames[i], text, sizeof text) == 0)
            break;
        printf("#%u %s", static_cast<unsigned>(i), text);
    }
}

void print_exception_trace(char const* what)
{
    printf("  caught \"%s\"; stack at its throw:\n", what);
    void const* const* const frames = zelnor_callsnap_impl_current_exception_callsnap();
    size_t count = 0;
    while (frames != nullptr && frames[count] != nullptr)
        ++count;
    print_frames(frames, count);
}

DEMO_NOINLINE void open_database()
{
    throw failure{"database unreachable"};
}

DEMO_NOINLINE void start_service()
{
    open_database();
    printf("not reached\n");
}

DEMO_NOINLINE void write_journal()
{
    throw failure{"journal full"};
}

} // namespace demo

int main()
{
    // With no arguments from the start-up layer, the child is told apart by
    // its command line.
    char const* const command = GetCommandLineA();
    if (strstr(command, " child") != nullptr) {
        SetErrorMode(SEM_NOGPFAULTERRORBOX); // no crash dialog on Windows after the report
        zelnor_callsnap_print_uncaught_exceptions();
        demo::write_journal();
    }

    printf("1. A throw through two functions, caught in main\n");
    try {
        demo::start_service();
    } catch (demo::failure const& f) {
        demo::print_exception_trace(f.what);
    }

    printf("\n2. The calling thread's own stack, through collect\n");
    void const* frames[64];
    size_t const count = zelnor::callsnap::detail::this_thread_frames::collect(frames, 64, 1);
    demo::print_frames(frames, count);

    printf("\n3. An uncaught exception in a child process, with the report installed\n");
    fflush(stdout);
    char child[MAX_PATH + 16];
    DWORD const length = GetModuleFileNameA(nullptr, child, MAX_PATH);
    memcpy(child + length, " child", 7);
    STARTUPINFOA startup;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_OUTPUT_HANDLE); // the report in sequence with the rest
    PROCESS_INFORMATION process;
    if (!CreateProcessA(nullptr, child, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
        printf("  could not run the child\n");
        return 1;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    printf("  the child ended with exit code 0x%08lx, as it would have without the report\n",
           static_cast<unsigned long>(code));
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return 0;
}
