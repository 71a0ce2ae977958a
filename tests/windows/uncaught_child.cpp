// Lets a C++ exception escape main, with the uncaught-exception report
// installed ("report") or not ("plain"), after writing the line it throws
// from. uncaught_checks runs it.
#include <string.h>

#include "check.h"
#include "std_exception.h"
#include "support.h"
#include "zelnor/callsnap/describe.h"
#include "zelnor/callsnap/onthrow.h"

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

} // namespace app

int main()
{
    // Binds the throw capture, which records the throw.
    if (*zelnor_callsnap_impl_ref_capture_callsnaps_at_throw() == 0)
        return 2;
    // The start-up layer passes no arguments: the mode ends the command line.
    char const* const command = GetCommandLineA();
    size_t const length = strlen(command);
    if (length >= 6 && strcmp(command + length - 6, "report") == 0)
        zelnor_callsnap_print_uncaught_exceptions();
    out_text("throw line ");
    out_unsigned(static_cast<uintptr_t>(app::throw_line));
    out_text("\n");
    app::load_settings();
    return 0;
}
