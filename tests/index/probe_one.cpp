// A small library of two units for the index file's tests.
#include <functional>

namespace probe {

int twice(int x);

__attribute__((always_inline)) inline int inlined_step(int x)
{
    return twice(x) + 1;
}

int first_function(int x)
{
    auto const add = [x](int y) { return inlined_step(x) + y; };
    return add(x) * 3;
}

} // namespace probe

extern "C" int probe_c_entry(int x)
{
    return probe::first_function(x) + 7;
}
