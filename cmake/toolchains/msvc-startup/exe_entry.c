/* Entry point of a test program built without the MSVC runtime start-up. */
#include "startup.h"

#include "platform/windows/win32.h"

int main(void);

void mainCRTStartup(void)
{
    callsnap_startup_init_cookie();
    int result = 1;
    if (callsnap_startup_run_initializers() == 0) {
        result = main();
        callsnap_startup_run_exit_functions();
    }
    ExitProcess((UINT)result);
}
