// Linked with --as-needed against the throw-capture target and using none of
// its symbols: the library must still be loaded, ahead of libstdc++.
#include <dlfcn.h>

#include <cstdio>

int main()
{
    void* const loaded = dlopen(LIBRARY_NAME, RTLD_NOW | RTLD_NOLOAD);
    std::printf("%s %s\n", LIBRARY_NAME, loaded != nullptr ? "loaded" : "dropped");
    return loaded != nullptr ? 0 : 1;
}
