// The report of an uncaught exception in a process with both C++ runtimes:
// the program's runtime differs from its library's (mixed_library.cpp) and,
// for a libc++ program, from the symbolising library's. The test matches
// the report on standard error; the process then ends as terminate ends it.
#include <stdexcept>

#include "zelnor/callsnap/uncaught.h"

extern "C" size_t mixed_library_length(char const* text);

extern "C" __attribute__((noinline)) void report_thrower()
{
    throw std::runtime_error("never caught");
}

int main()
{
    zelnor::callsnap::print_uncaught_exceptions();
    if (mixed_library_length("four") != 4)
        return 1;
    report_thrower();
}
