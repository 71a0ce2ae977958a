/* Entry point of a callsnap DLL built without the MSVC runtime start-up:
 * static initialisers at load, exit functions at unload. Thread attach and
 * detach are left to the module's TLS callbacks, which the loader calls
 * itself. */
#include "startup.h"

#include "platform/windows/win32.h"

BOOL WINAPI _DllMainCRTStartup(HINSTANCE module, DWORD reason, void* reserved)
{
    (void)module;
    (void)reserved;
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        callsnap_startup_init_cookie();
        /* A refused load still gets a detach on some loaders: the exit
         * functions have then already run and are not run twice. */
        return callsnap_startup_run_initializers() == 0;
    case DLL_PROCESS_DETACH:
        callsnap_startup_run_exit_functions();
        return TRUE;
    default:
        return TRUE;
    }
}
