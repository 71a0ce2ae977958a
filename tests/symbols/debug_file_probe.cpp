// Loads the library named on the command line and names one of its
// functions as the program itself would; also prints the function's offset
// in the library, for a raw line that callsnap-symbolize names.
#include <dlfcn.h>
#include <stdio.h>

#include "zelnor/callsnap/frame.h"

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    void* const library = dlopen(argv[1], RTLD_NOW);
    void* const function = library != nullptr ? dlsym(library, argv[2]) : nullptr;
    Dl_info info;
    if (function == nullptr || dladdr(function, &info) == 0)
        return 3;
    auto const at = static_cast<char const*>(function);
    printf("offset 0x%zx\n", static_cast<size_t>(at - static_cast<char const*>(info.dli_fbase)));
    // A return address one byte on: the frame of the function's first instruction.
    printf("named %s\n", zelnor::callsnap::to_string(zelnor::callsnap::frame(at + 1)).c_str());
    return 0;
}
