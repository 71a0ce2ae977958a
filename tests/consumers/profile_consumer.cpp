// A program of a user's that throws known exceptions: 3 std::out_of_range
// from consumer_throw_range and 2 ints from consumer_throw_int, each caught
// in consumer_catch, called by consumer_repeat. Built plain, it knows
// nothing of callsnap and its profile comes from CALLSNAP_PROFILE at exit
// (linked or preloaded). Built with CONSUMER_WRITES, it asks the linked
// library through profile.h and writes the file named by its argument.
#include <cstdio>
#include <stdexcept>

#ifdef CONSUMER_WRITES
#include <zelnor/callsnap/profile.h>
#endif

extern "C" {

__attribute__((noinline)) void consumer_throw_range()
{
    throw std::out_of_range("from the consumer");
}

__attribute__((noinline)) void consumer_throw_int()
{
    throw 7;
}

// Not inlined nor cloned for its argument, so each thrower has one trace.
__attribute__((noipa)) void consumer_catch(void (*thrower)())
{
    try {
        thrower();
    } catch (...) {
    }
    __asm__ __volatile__("" ::: "memory");
}

// Not specialised for its constant counts either, so never unrolled into
// several call sites (several traces).
__attribute__((noipa)) void consumer_repeat(void (*thrower)(), int times)
{
    for (int i = 0; i < times; ++i)
        consumer_catch(thrower);
    __asm__ __volatile__("" ::: "memory");
}

} // extern "C"

int main(int argc, char** argv)
{
    consumer_repeat(consumer_throw_range, 3);
    consumer_repeat(consumer_throw_int, 2);
#ifdef CONSUMER_WRITES
    namespace cs = zelnor::callsnap;
    if (argc != 2) {
        std::printf("usage: %s <profile file>\n", argv[0]);
        return 2;
    }
    cs::exception_profile const profile = cs::exception_profile_now();
    if (!cs::write_exception_profile(argv[1])) {
        std::printf("could not write %s\n", argv[1]);
        return 1;
    }
    std::printf("%llu throws from %zu sites, written to %s\n", profile.total_throws, profile.sites.size(), argv[1]);
#else
    (void)argc;
    (void)argv;
    std::printf("threw 5 exceptions\n");
#endif
    return 0;
}
