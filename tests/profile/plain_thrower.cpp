// A program that knows nothing of callsnap: the profile library is preloaded
// into it. 3 throws of plain_throw_a and 2 of plain_throw_b on the main
// thread, 4 of plain_throw_a on each of two threads.
#include <stdexcept>
#include <thread>

// Clang ignores noipa: there the functions are only kept out of line, and
// their arguments pass through PLAIN_UNKNOWN, which hides main's constants
// from their bodies.
#if defined(__clang__)
#  define PLAIN_OPAQUE __attribute__((noinline))
#else
#  define PLAIN_OPAQUE __attribute__((noipa))
#endif
#define PLAIN_UNKNOWN(value) __asm__("" : "+r"(value))

extern "C" {

__attribute__((noinline)) void plain_throw_a()
{
    throw std::out_of_range("a");
}

__attribute__((noinline)) void plain_throw_b()
{
    throw 2;
}

PLAIN_OPAQUE void plain_catch(void (*thrower)())
{
    PLAIN_UNKNOWN(thrower);
    try {
        thrower();
    } catch (...) {
    }
    __asm__ __volatile__("" ::: "memory");
}

// Not specialised for its constant counts, so never unrolled into several
// call sites (several traces).
PLAIN_OPAQUE void plain_repeat(void (*thrower)(), int times)
{
    PLAIN_UNKNOWN(thrower);
    PLAIN_UNKNOWN(times);
    for (int i = 0; i < times; ++i)
        plain_catch(thrower);
    __asm__ __volatile__("" ::: "memory");
}

} // extern "C"

int main()
{
    plain_repeat(plain_throw_a, 3);
    plain_repeat(plain_throw_b, 2);
    auto const work = [] { plain_repeat(plain_throw_a, 4); };
    std::thread first(work), second(work);
    first.join();
    second.join();
    return 0;
}
