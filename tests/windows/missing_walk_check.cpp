// Run from a folder that holds the throw-capture DLL without its walking
// backend, or with a walking backend that lacks collect: the loader must
// refuse the throw-capture DLL (EXPECTED_ERROR: 126 or 127).
//
// Wine 8 refuses a missing DLL but binds a stub for a missing function and
// loads the importer all the same. When it does, the check is skipped (exit
// code 77) with that reason.
#include "check.h"
#include "support.h"

int main()
{
    check_group("load refused");
    SetErrorMode(SEM_FAILCRITICALERRORS);
    HMODULE const module = LoadLibraryA(ONTHROW_DLL);
    DWORD const error = GetLastError();
    if (module != nullptr && EXPECTED_ERROR == ERROR_PROC_NOT_FOUND && running_on_wine()) {
        out_text("skipped: Wine binds a stub for an import its DLL lacks and loads the importer\n");
        return 77;
    }
    CHECK(module == nullptr);
    CHECK(error == EXPECTED_ERROR);
    if (error != EXPECTED_ERROR) {
        out_text("note: error ");
        out_unsigned(error);
        out_text("\n");
    }
    return check_finish();
}
