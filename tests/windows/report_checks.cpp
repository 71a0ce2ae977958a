// The uncaught-exception and crash reports, from a child process
// (REPORT_CHILD) whose C++ exception escapes main, or which reads through a
// null pointer: the type and what(), or the kind of crash; the failing
// function with its line; the same exit code as without the report.
#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "support.h"

namespace {

struct child_result {
    DWORD exit_code;
    char output[65536]; // standard output and error
};

bool run_child(char const* mode, child_result& result)
{
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0))
        return false;
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = write_end;
    startup.hStdError = write_end;
    char command[256] = REPORT_CHILD " ";
    strcat(command, mode);
    PROCESS_INFORMATION process;
    BOOL const started = CreateProcessA(nullptr, command, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                                        &process);
    CloseHandle(write_end);
    size_t used = 0;
    if (started) {
        DWORD n = 0;
        while (used + 1 < sizeof result.output
               && ReadFile(read_end, result.output + used, static_cast<DWORD>(sizeof result.output - 1 - used), &n,
                           nullptr)
               && n > 0)
            used += n;
    }
    result.output[used] = '\0';
    CloseHandle(read_end);
    if (!started)
        return false;
    bool const ended = WaitForSingleObject(process.hProcess, 120000) == WAIT_OBJECT_0;
    GetExitCodeProcess(process.hProcess, &result.exit_code);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return ended;
}

// The line after "fails at ".
int failing_line(char const* output)
{
    char const* const at = strstr(output, "fails at line ");
    return at != nullptr ? atoi(at + 14) : 0;
}

// The report's first frame is `function` at its line in the child's source.
bool first_frame_is(char const* output, char const* function)
{
    char place[64] = "report_child.cpp:";
    _itoa(failing_line(output), place + strlen(place), 10);
    char const* const first = strstr(output, "#0 ");
    char const* const end = first != nullptr ? strchr(first, '\n') : nullptr;
    char const* const name = first != nullptr ? strstr(first, function) : nullptr;
    char const* const line = first != nullptr ? strstr(first, place) : nullptr;
    return end != nullptr && name != nullptr && name < end && line != nullptr && line < end;
}

// Runs the child without and with the report; false when either did not run.
bool run_pair(char const* plain_mode, char const* report_mode, child_result& plain, child_result& reported)
{
    return CHECK(run_child(plain_mode, plain)) && CHECK(run_child(report_mode, reported));
}

} // namespace

int main()
{
    static child_result plain;
    static child_result reported;
    check_group("uncaught exception");
    if (run_pair("plain", "report", plain, reported)) {
        CHECK(plain.exit_code != 0);
        CHECK(reported.exit_code == plain.exit_code);
        CHECK(strstr(plain.output, "uncaught exception") == nullptr);
        CHECK(strstr(reported.output, "uncaught exception of type app::config_error\n") != nullptr);
        CHECK(strstr(reported.output, "  what(): bad config\n") != nullptr);
        CHECK(strstr(reported.output, "  stack at the throw:\n") != nullptr);
        if (!CHECK(first_frame_is(reported.output, "app::load_settings")))
            out_text(reported.output);
    }

    check_group("crash");
    if (run_pair("crash-plain", "crash-report", plain, reported)) {
        CHECK(plain.exit_code == EXCEPTION_ACCESS_VIOLATION);
        CHECK(reported.exit_code == plain.exit_code);
        CHECK(strstr(plain.output, "crash:") == nullptr);
        CHECK(strstr(reported.output, "crash: exception 0xc0000005 (access violation reading 0x0") != nullptr);
        if (!CHECK(first_frame_is(reported.output, "app::read_settings")))
            out_text(reported.output);
    }
    return check_finish();
}
