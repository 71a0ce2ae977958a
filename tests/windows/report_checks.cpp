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

// One way for the child to end, without and with its report.
struct ending {
    char const* group;
    char const* plain_mode;
    char const* report_mode;
    char const* const* lines; // in the report, null-terminated
    char const* first_function;
};

char const* const uncaught_lines[] = {"uncaught exception of type app::config_error\n", "  what(): bad config\n",
                                      "  stack at the throw:\n", nullptr};
char const* const crash_lines[] = {"crash: exception 0xc0000005 (access violation reading 0x0", "  stack:\n",
                                   nullptr};

ending const endings[] = {
    // Nothing catches it: the unhandled-exception filter reports.
    {"uncaught exception", "plain", "report", uncaught_lines, "app::load_settings"},
    // std::terminate inside a catch clause: the terminate handler reports.
    {"terminate", "terminate-plain", "terminate-report", uncaught_lines, "app::load_settings"},
    {"crash", "crash-plain", "crash-report", crash_lines, "app::read_settings"},
};

void check_ending(ending const& e)
{
    check_group(e.group);
    static child_result plain;
    static child_result reported;
    if (!CHECK(run_child(e.plain_mode, plain)) || !CHECK(run_child(e.report_mode, reported)))
        return;
    CHECK(plain.exit_code != 0);
    CHECK(reported.exit_code == plain.exit_code);
    CHECK(strstr(plain.output, "#0 ") == nullptr);
    bool complete = true;
    for (char const* const* line = e.lines; *line != nullptr; ++line)
        complete = CHECK(strstr(reported.output, *line) != nullptr) && complete;
    if (!CHECK(first_frame_is(reported.output, e.first_function)) || !complete)
        out_text(reported.output);
}

} // namespace

int main()
{
    for (ending const& e : endings)
        check_ending(e);
    return check_finish();
}
