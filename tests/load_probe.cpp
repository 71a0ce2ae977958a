// Loads a library and checks the outcome: `load_probe <library> loads` or
// `load_probe <library> fails <text the loader's error must contain>`.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    bool const must_load = std::strcmp(argv[2], "loads") == 0;
    void* const handle = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (handle != nullptr) {
        std::printf("loaded %s\n", argv[1]);
        return must_load ? 0 : 1;
    }
    char const* const error = dlerror();
    std::printf("refused: %s\n", error);
    if (must_load || argc < 4)
        return 1;
    return std::strstr(error, argv[3]) != nullptr ? 0 : 1;
}
