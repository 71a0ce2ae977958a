// The uncaught-exception report, from a child process (UNCAUGHT_CHILD) whose
// C++ exception escapes main: the type, what(), the throwing function with
// its line, and the same exit code as without the report.
#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "support.h"

namespace {

struct child_result {
    DWORD exit_code;
    char output[65536]; // standard output and error
};

// Runs the child with its output and error streams on one pipe, so result.output holds both in the
// order written. Returns false when the pipe or the process cannot be made, or when the child has
// not ended in time.
bool run_child(char const* mode, child_result& result)
{
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0))
        return false;
    // The pipe was created with both ends inheritable; the child should get the write end alone.
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = write_end;
    startup.hStdError = write_end;
    char command[256] = UNCAUGHT_CHILD " ";
    strcat(command, mode);
    PROCESS_INFORMATION process;
    BOOL const started = CreateProcessA(nullptr, command, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                                        &process);
    // Must come before the reading: ReadFile reports the end of the pipe once no write handle is
    // left, and the parent's own copy would keep the loop waiting forever.
    CloseHandle(write_end);
    size_t used = 0;
    if (started) {
        DWORD n = 0;
        // One byte stays free for the terminating null, so at most 65535 bytes are kept.
        while (used + 1 < sizeof result.output
               && ReadFile(read_end, result.output + used, static_cast<DWORD>(sizeof result.output - 1 - used), &n,
                           nullptr)
               && n > 0)
            used += n;
    }
    result.output[used] = '\0';
    // Closed before the wait, so a child with more output than fits gets a failed write and does
    // not block on a full pipe.
    CloseHandle(read_end);
    if (!started)
        return false;
    bool const ended = WaitForSingleObject(process.hProcess, 120000) == WAIT_OBJECT_0;
    GetExitCodeProcess(process.hProcess, &result.exit_code);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return ended;
}

// The line after "throw line ".
int thrown_line(char const* output)
{
    char const* const at = strstr(output, "throw line ");
    // 11 is the length of "throw line "; without that text the result is 0.
    return at != nullptr ? atoi(at + 11) : 0;
}

} // namespace

int main()
{
    static child_result plain;
    static child_result reported;
    check_group("child runs");
    if (!CHECK(run_child("plain", plain)) || !CHECK(run_child("report", reported)))
        return check_finish();

    check_group("report");
    CHECK(plain.exit_code != 0);
    // The plain run supplies the expected exit code, so no number is fixed here.
    CHECK(reported.exit_code == plain.exit_code);
    CHECK(strstr(plain.output, "uncaught exception") == nullptr);
    CHECK(strstr(reported.output, "uncaught exception of type app::config_error\n") != nullptr);
    CHECK(strstr(reported.output, "  what(): bad config\n") != nullptr);
    CHECK(strstr(reported.output, "  stack at the throw:\n") != nullptr);
    // The first frame is the throwing function, at the throw's line.
    char expected[64] = "uncaught_child.cpp:";
    _itoa(thrown_line(reported.output), expected + strlen(expected), 10);
    // strstr searches the whole rest of the output, so each match must also lie before `end`, the
    // line break that closes frame #0; a match in a later frame does not count.
    char const* const first = strstr(reported.output, "#0 ");
    char const* const end = first != nullptr ? strchr(first, '\n') : nullptr;
    bool const found = first != nullptr && end != nullptr && strstr(first, "load_settings") != nullptr
        && strstr(first, "load_settings") < end && strstr(first, expected) != nullptr
        && strstr(first, expected) < end;
    if (!CHECK(found) || !CHECK(strstr(reported.output, "uncaught exception of type") != nullptr)) {
        out_text(reported.output);
    }
    out_text("exit code ");
    out_hex(reported.exit_code);
    out_text("\n");
    return check_finish();
}
