// Compiled, never run: with a literal format string in C++20 {fmt} checks
// its options at compile time, so a bad one (PROBE_BAD_SPEC=1) fails to build.
#include <string>

#include "zelnor/callsnap/fmt.h"

std::string probe(zelnor::callsnap::stacktrace const& trace)
{
#if PROBE_BAD_SPEC
    return fmt::format("{:s3q}", trace);
#else
    return fmt::format("{:s3}", trace);
#endif
}
