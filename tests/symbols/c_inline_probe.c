/* A C library of the symbol tests, compiled from a build directory of its
   own with a relative path to this file (tests/symbols/CMakeLists.txt), so
   that its line table names "../…/c_inline_probe.c" in that directory. A
   static function forced inline into an exported one makes the capture
   through the collect it is handed. */
#include <stddef.h>

typedef size_t (*c_probe_collect_fn)(void const**, size_t, size_t);

struct c_probe_lines {
    size_t inner; /* of the capture, in the inlined function */
    size_t outer; /* of the inlined call */
};

static c_probe_collect_fn probe_collect;

/* Parameters of types the C++ side would write: "c_probe_inner(void const**,
   unsigned long, c_probe_lines*)" is how a C++ function would be named. */
static inline __attribute__((always_inline)) size_t c_probe_inner(void const** out, size_t max,
                                                                  struct c_probe_lines* lines)
{
    size_t const n = (lines->inner = __LINE__, probe_collect(out, max, 1));
    __asm__ __volatile__("" ::: "memory");
    return n;
}

/* Stores the frames from this function outward, the first one inside the
   inlined c_probe_inner. */
size_t c_probe_capture(c_probe_collect_fn collect, void const** out, size_t max, struct c_probe_lines* lines)
{
    probe_collect = collect;
    size_t const n = (lines->outer = __LINE__, c_probe_inner(out, max, lines));
    __asm__ __volatile__("" ::: "memory");
    return n;
}
