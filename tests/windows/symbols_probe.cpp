// A DLL the symbol checks load after the symbol state exists, and unload.
#include "platform/windows/win32.h"

using return_address_fn = void const* (*)();

extern "C" __declspec(dllexport) int probe_line;
int probe_line = __LINE__ + 4;

extern "C" __declspec(dllexport) __declspec(noinline) void const* probe_call(return_address_fn where)
{
    void const* volatile address = where(); // the line above says where this call is
    return address;
}
