// A C++ program of a user's, possibly of another C++ runtime than the
// library's: the C interface's helpers build the strings on this side.
#include <cstdio>

#include <zelnor/callsnap/describe.h>

extern "C" __attribute__((noinline)) void const* consumer_return_address()
{
    return __builtin_return_address(0);
}

int main()
{
    void const* const here = consumer_return_address();
    std::string const text = zelnor::callsnap::describe(here);
    std::vector<zelnor::callsnap::place> const places = zelnor::callsnap::places_of(here);
    if (text.find(" in main") == std::string::npos || places.empty() || places.back().function != "main") {
        std::printf("describe answered: %s\n", text.c_str());
        return 1;
    }
    std::fputs(text.c_str(), stdout);
    return 0;
}
