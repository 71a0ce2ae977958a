// The C++ front end in a libc++ program over the libraries as g++ builds
// them: names, files and lines through frame's members, to_string and
// operator<<, for the calling thread's trace, the throw capture's and the
// origin library's. Exits 0 when every answer is the expected one.
#include <stdio.h>
#include <string.h>

#include <sstream>
#include <stdexcept>
#include <string>

#include "zelnor/callsnap.h"

namespace cs = zelnor::callsnap;

namespace {

// Counts the expectations that did not hold; main derives its exit status from it.
int failures = 0;

// Reports a mismatch and carries on, so one run shows them all. `seen` is the actual value,
// printed for comparison.
void expect(bool holds, char const* what, std::string const& seen)
{
    if (!holds) {
        fprintf(stderr, "%s; got:\n%s\n", what, seen.c_str());
        ++failures;
    }
}

// The size is tested first because text.size() - n would wrap round for a text shorter than the
// tail.
bool ends_with(std::string const& text, char const* tail)
{
    size_t const n = strlen(tail);
    return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}

// Each probe stores here the line of its own call or throw, so check_trace needs no fixed numbers.
// They must be read after the probe has run.
int current_line = 0;
int throw_line = 0;

// C linkage leaves the name unmangled, so frame::name() can be compared with the plain identifier.
extern "C" __attribute__((noinline)) void frontend_probe_current(cs::stacktrace* trace)
{
    // The call must stay on the very next line: anything put between the two makes the expected
    // line wrong.
    current_line = __LINE__ + 1;
    *trace = cs::stacktrace::current();
    __asm__ __volatile__("" ::: "memory");
}

extern "C" __attribute__((noinline)) void frontend_probe_throw()
{
    // The throw must directly follow this statement, with not even a comment between them, or the
    // recorded line no longer matches.
    throw_line = __LINE__ + 1;
    throw std::runtime_error("probe");
}

// The first frame is the probe at `line`, in every form of text.
void check_trace(char const* which, cs::stacktrace const& trace, char const* function, int line)
{
    std::string const text = cs::to_string(trace);
    // Stops here because trace[0] below needs at least one frame.
    if (trace.empty()) {
        expect(false, which, "an empty trace");
        return;
    }
    cs::frame const first = trace[0];
    std::string const at = std::string(function) + " at ";
    std::string const place = std::string("libcxx_frontend.cpp:") + std::to_string(line);
    expect(first.name() == function, "frame::name() names the probe", first.name());
    expect(ends_with(first.source_file(), "libcxx_frontend.cpp"), "frame::source_file() is this file",
           first.source_file());
    expect(first.source_line() == static_cast<size_t>(line), "frame::source_line() is the call's line",
           std::to_string(first.source_line()));
    std::string const one = cs::to_string(first);
    expect(one.find(at) != std::string::npos && one.find(place) != std::string::npos,
           "to_string(frame) names the function, file and line", one);
    std::string const whole = cs::to_string(trace, cs::trace_format::full());
    // "#0 " takes three characters, so the first frame's text must begin at offset 3 and match
    // `one` over its full length.
    expect(whole.compare(0, 3, "#0 ") == 0 && whole.compare(3, one.size(), one) == 0,
           "the whole format starts with #0 and the frame's text", whole);
    // Frame #1 must be main, so the probes have to be called straight from it. For
    // "frontend_probe_throw at " the first comparison covers 3 + 24 = 27 characters.
    expect(text.compare(0, 3 + at.size(), "#0 " + at) == 0 && text.find("\n#1 main at ") != std::string::npos,
           "to_string(stacktrace) numbers the program's frames up to main", text);
    std::ostringstream streamed;
    streamed << trace;
    expect(streamed.str() == text, "operator<< writes to_string", streamed.str());
    std::ostringstream frame_streamed;
    frame_streamed << first;
    expect(frame_streamed.str() == one, "operator<< of a frame writes its to_string", frame_streamed.str());
}

} // namespace

int main()
{
    cs::stacktrace here;
    frontend_probe_current(&here);
    check_trace("stacktrace::current", here, "frontend_probe_current", current_line);
    try {
        frontend_probe_throw();
    } catch (std::exception const&) {
        // Both queries concern the exception being handled, so they have to run inside this
        // handler. Each must lead back to the same throw line.
        check_trace("from_current_exception", cs::stacktrace::from_current_exception(), "frontend_probe_throw",
                    throw_line);
        check_trace("origin_of_current_exception", cs::origin_of_current_exception(), "frontend_probe_throw",
                    throw_line);
    }
    printf("%s\n", failures == 0 ? "every answer holds" : "some answers are wrong");
    return failures == 0 ? 0 : 1;
}
