// A library of the debug-information matrix, built by each compiler in each
// form users ship (tests/symbols/CMakeLists.txt): a capture made inside a
// named function, through an inlined function in an anonymous namespace;
// and one lambda's capture, inlined and out of line.
#include <stddef.h>

using collect_fn = size_t (*)(void const**, size_t, size_t);

namespace {

struct request {
    collect_fn collect;
    void const** out;
    size_t max;
    size_t lines[2]; // of the capture, and of the inlined call
};

__attribute__((always_inline)) inline size_t capture_inlined(request& r, int const skip)
{
    return r.lines[0] = __LINE__, r.collect(r.out, r.max, static_cast<size_t>(skip));
}

} // namespace

namespace matrix {

__attribute__((noinline)) size_t capture_named(request& r)
{
    size_t const n = (r.lines[1] = __LINE__, capture_inlined(r, 1));
    __asm__ __volatile__("" ::: "memory");
    return n;
}

} // namespace matrix

namespace matrix {

// One lambda forced inline where it is called, and also called out of line
// through a pointer the compiler must read when it calls. Another lambda
// before it, in a block, takes the first number.
__attribute__((noinline)) void capture_lambda(request& r, void const** inlined, void const** called)
{
    {
        auto const earlier = [](request& q) { return q.max; };
        r.max = earlier(r);
    }
    auto const capture = [](request& q, void const** into) __attribute__((always_inline)) {
        q.lines[0] = __LINE__, q.collect(into, 1, 1);
        __asm__ __volatile__("" ::: "memory");
    };
    capture(r, inlined);
    void (decltype(capture)::*volatile call)(request&, void const**) const = &decltype(capture)::operator();
    (capture.*call)(r, called);
    __asm__ __volatile__("" ::: "memory");
}

} // namespace matrix

// The frame of the lambda's capture inlined, and of the one out of line, and
// the line of the capture.
extern "C" void matrix_probe_lambda(collect_fn collect, void const** inlined, void const** called, size_t* line)
{
    request r = {collect, nullptr, 1, {0, 0}};
    matrix::capture_lambda(r, inlined, called);
    *line = r.lines[0];
    __asm__ __volatile__("" ::: "memory");
}

// Stores the frames from capture_named outward, and the lines of the capture
// and of the inlined call.
extern "C" size_t matrix_probe_capture(collect_fn collect, void const** out, size_t max, size_t* lines)
{
    request r = {collect, out, max, {0, 0}};
    size_t const n = matrix::capture_named(r);
    lines[0] = r.lines[0];
    lines[1] = r.lines[1];
    __asm__ __volatile__("" ::: "memory");
    return n;
}

__attribute__((cold, noinline)) void matrix_mark_cold()
{
    __asm__ __volatile__("" ::: "memory");
}

// The same capture in the function's cold part, which gcc -O2 moves out as
// the local symbol "matrix_probe_cold.cold".
extern "C" __attribute__((noinline)) size_t matrix_probe_cold(collect_fn collect, void const** out, size_t max,
                                                             size_t* line, int take)
{
    if (__builtin_expect(take != 0, 0)) {
        matrix_mark_cold();
        size_t const n = (*line = __LINE__, collect(out, max, 1));
        __asm__ __volatile__("" ::: "memory");
        return n;
    }
    return 0;
}
