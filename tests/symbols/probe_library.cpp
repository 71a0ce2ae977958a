// A library of the symbol tests, loaded with dlopen, also as a stripped copy:
// a capture made inside it through the collect it is handed. Plain functions
// only, so that dlclose really unloads it.
#include <stddef.h>

using collect_fn = size_t (*)(void const**, size_t, size_t);

namespace probe {

// Not exported: a stripped copy has no name for it.
static __attribute__((noinline)) size_t capture_inside(collect_fn collect, void const** out, size_t max, size_t* line)
{
    size_t const n = (*line = __LINE__, collect(out, max, 1));
    __asm__ __volatile__("" ::: "memory");
    return n;
}

} // namespace probe

// Stores the frames from capture_inside outward, and the line of its call.
extern "C" size_t symbols_probe_capture(collect_fn collect, void const** out, size_t max, size_t* line)
{
    size_t const n = probe::capture_inside(collect, out, max, line);
    __asm__ __volatile__("" ::: "memory");
    return n;
}
