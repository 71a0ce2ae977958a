// A program of a user's that links callsnap's archives: fully static
// (-static) or with its C++ runtime linked in (-static-libstdc++
// -static-libgcc). Its catch clauses get the trace at the throw and the
// origin of an exception thrown on another thread (and its rethrow, seen
// by both), and the report of an uncaught exception, run in a child, names
// the function that threw. Exits 0 when every answer is right.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>

#include <zelnor/callsnap.h>
#include <zelnor/callsnap/origin.h>

namespace cs = zelnor::callsnap;

__attribute__((noinline)) void static_consumer_thrower()
{
    throw std::runtime_error("from the static consumer");
}

__attribute__((noinline)) void static_consumer_task(std::exception_ptr& out)
{
    try {
        throw std::logic_error("from the task");
    } catch (...) {
        out = std::current_exception();
    }
}

template <typename Frames>
bool shows(Frames const& frames, char const* function)
{
    for (cs::frame const& f : frames)
        if (f.name().find(function) != std::string::npos)
            return true;
    return false;
}

// The trace starts at the function that threw, as with the shared libraries.
template <typename Frames>
bool starts_at(Frames const& frames, char const* function)
{
    return !frames.empty() && frames[0].name().find(function) != std::string::npos;
}

// The uncaught report of a child that throws from static_consumer_thrower,
// read from its standard error.
std::string uncaught_report()
{
    int lines[2];
    if (pipe(lines) != 0)
        return "no pipe";
    pid_t const child = fork();
    if (child == 0) {
        dup2(lines[1], STDERR_FILENO);
        cs::print_uncaught_exceptions();
        static_consumer_thrower();
        _exit(0);
    }
    close(lines[1]);
    std::string report;
    char buffer[4096];
    for (ssize_t n; (n = read(lines[0], buffer, sizeof buffer)) > 0;)
        report.append(buffer, static_cast<size_t>(n));
    close(lines[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return report;
}

int main()
{
    bool at_throw = false;
    bool origin_here = false;
    try {
        static_consumer_thrower();
    } catch (std::exception const&) {
        at_throw = starts_at(cs::stacktrace::from_current_exception(), "static_consumer_thrower");
        origin_here = starts_at(cs::origin_of_current_exception(), "static_consumer_thrower");
    }
    std::exception_ptr stored;
    std::thread(static_consumer_task, std::ref(stored)).join();
    bool const origin_across = starts_at(cs::origin_of(stored), "static_consumer_task");
    // Raised again here: the throw capture records the rethrow, the origin
    // library adds it as a hop and keeps the first throw.
    bool rethrown = false;
    try {
        std::rethrow_exception(stored);
    } catch (std::logic_error const&) {
        cs::stacktrace const at_rethrow = cs::stacktrace::from_current_exception();
        rethrown = starts_at(at_rethrow, "main") && !shows(at_rethrow, "static_consumer_task")
            && cs::hops_of(std::current_exception()).size() == 1
            && starts_at(cs::origin_of_current_exception(), "static_consumer_task");
    }
    std::string const report = uncaught_report();
    bool const reported = report.find("static_consumer_thrower") != std::string::npos;
    std::printf("trace at the throw: %d, origin: %d, origin from another thread: %d, its rethrow: %d, "
                "uncaught report: %d\n",
                at_throw, origin_here, origin_across, rethrown, reported);
    if (!reported)
        std::printf("the report:\n%s", report.c_str());
    return at_throw && origin_here && origin_across && rethrown && reported ? 0 : 1;
}
