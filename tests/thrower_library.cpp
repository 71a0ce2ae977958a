// A shared library that throws on its own, without calling callsnap.
#include <stdexcept>

__attribute__((visibility("default"), noinline)) void thrower_library_throw()
{
    throw std::runtime_error("from another library");
}
