// Ends the way its command line's last word says, after writing the line it
// fails at: "report" and "plain" let a C++ exception escape main with the
// uncaught-exception report installed or not; "terminate-report" and
// "terminate-plain" call std::terminate in the exception's catch clause;
// "crash-report" and "crash-plain" read through a null pointer with the
// crash report installed or not. report_checks runs it.
#include <string.h>

#include "check.h"
#include "std_exception.h"
#include "support.h"
#include "zelnor/callsnap/describe.h"
#include "zelnor/callsnap/onthrow.h"

// The runtime's std::terminate, which the C headers here do not declare.
extern "C" __declspec(dllimport) __declspec(noreturn) void __cdecl terminate();

// The deleting destructors name it; nothing here is allocated with new.
void operator delete(void*) noexcept {}

namespace app {

struct config_error : std::exception {
    char const* what() const noexcept override { return "bad config"; }
};

int const throw_line = __LINE__ + 3;
TEST_NOINLINE void load_settings()
{
    throw config_error();
}

int* volatile nowhere = nullptr;
int const crash_line = __LINE__ + 3;
TEST_NOINLINE int read_settings()
{
    return *nowhere + 1;
}

} // namespace app

namespace {

bool ends_with(char const* text, char const* end)
{
    size_t const n = strlen(text);
    size_t const m = strlen(end);
    return n >= m && strcmp(text + n - m, end) == 0;
}

void say_line(int line)
{
    out_text("fails at line ");
    out_unsigned(static_cast<uintptr_t>(line));
    out_text("\n");
}

} // namespace

int main()
{
    // Binds the throw capture, which records the throw.
    if (*zelnor_callsnap_impl_ref_capture_callsnaps_at_throw() == 0)
        return 2;
    // The start-up layer passes no arguments: the mode ends the command line.
    char const* const command = GetCommandLineA();
    if (ends_with(command, "crash-report") || ends_with(command, "crash-plain")) {
        if (ends_with(command, "crash-report"))
            zelnor_callsnap_print_crashes();
        say_line(app::crash_line);
        return app::read_settings();
    }
    if (ends_with(command, "terminate-report") || ends_with(command, "terminate-plain")) {
        if (ends_with(command, "terminate-report"))
            zelnor_callsnap_print_uncaught_exceptions();
        say_line(app::throw_line);
        try {
            app::load_settings();
        } catch (...) {
            terminate();
        }
    }
    if (ends_with(command, " report"))
        zelnor_callsnap_print_uncaught_exceptions();
    say_line(app::throw_line);
    app::load_settings();
    return 0;
}
