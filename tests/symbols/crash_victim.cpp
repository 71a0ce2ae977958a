// A program that crashes with the fatal-signal report installed, for the
// test of callsnap-symbolize: it first copies its /proc/self/maps to the
// file named by its argument.
#include <fcntl.h>
#include <unistd.h>

#include "zelnor/callsnap/uncaught.h"

int* volatile nowhere = nullptr;

extern "C" __attribute__((noinline)) void victim_crash_here()
{
    *nowhere = 1; // the line the report must name
    __asm__ __volatile__("" ::: "memory");
}

int main(int argc, char** argv)
{
    if (argc > 1) {
        int const in = open("/proc/self/maps", O_RDONLY);
        int const out = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
        char buffer[4096];
        ssize_t n;
        while ((n = read(in, buffer, sizeof buffer)) > 0)
            (void)!write(out, buffer, static_cast<size_t>(n));
        close(in);
        close(out);
    }
    zelnor::callsnap::print_crashes();
    victim_crash_here();
    return 0;
}
