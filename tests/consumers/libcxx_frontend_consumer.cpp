// A libc++ program of a user's over the installed libraries, which g++
// built (so libstdc++ is loaded too): throws, and in the catch clause prints
// the throw's trace and the origin's through the C++ front end. Exits 0 when
// both name the throwing function with its file and line.
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <zelnor/callsnap.h>

namespace cs = zelnor::callsnap;

extern "C" __attribute__((noinline)) void consumer_thrower()
{
    throw std::runtime_error("from the consumer");
}

int main()
{
    try {
        consumer_thrower();
    } catch (std::exception const&) {
        cs::stacktrace const thrown = cs::stacktrace::from_current_exception();
        cs::stacktrace const origin = cs::origin_of_current_exception();
        std::ostringstream text;
        text << thrown << origin;
        std::cout << thrown;
        std::string const expected = "consumer_thrower at ";
        bool const named = !thrown.empty() && thrown[0].name() == "consumer_thrower" && !origin.empty()
            && origin[0].name() == "consumer_thrower";
        bool const placed = thrown[0].source_line() > 0
            && text.str().find("libcxx_frontend_consumer.cpp:") != std::string::npos
            && cs::to_string(origin).find(expected) != std::string::npos;
        if (named && placed)
            return 0;
        std::cout << "expected both traces to start at consumer_thrower with its file and line:\n" << text.str();
    }
    return 1;
}
