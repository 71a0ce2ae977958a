// Throws through several functions, catches, and prints the stack at each
// throw with functions, files and lines; then lets an exception escape in a
// child process to show the uncaught-exception report, and crashes another
// child to show the fatal-signal report.
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "zelnor/callsnap/stacktrace.h"
#include "zelnor/callsnap/trace.h"
#include "zelnor/callsnap/uncaught.h"

#define DEMO_NOINLINE __attribute__((noinline))
#define DEMO_NO_TAIL_CALL() __asm__ __volatile__("" ::: "memory")

namespace cs = zelnor::callsnap;

// The default format: the program's own frames, the rest folded into lines
// that say so.
void print_trace(cs::stacktrace const& trace, cs::trace_format const& format = cs::trace_format())
{
    std::fputs(cs::to_string(trace, format).c_str(), stdout);
}

void print_exception_trace(char const* what)
{
    std::printf("  caught \"%s\"; stack at its throw:\n", what);
    print_trace(cs::stacktrace::from_current_exception());
}

DEMO_NOINLINE void parse_setting(std::string const& text)
{
    std::printf("parsed %d\n", std::stoi(text)); // throws inside libstdc++
}

DEMO_NOINLINE void load_settings()
{
    parse_setting("not a number");
    DEMO_NO_TAIL_CALL();
}

DEMO_NOINLINE void open_database()
{
    throw std::runtime_error("database unreachable");
}

DEMO_NOINLINE void start_service()
{
    open_database();
    DEMO_NO_TAIL_CALL();
}

DEMO_NOINLINE void clean_up()
{
    std::vector<int> handles;
    handles.at(2); // throws inside libstdc++, while another exception is handled
    DEMO_NO_TAIL_CALL();
}

DEMO_NOINLINE void write_journal()
{
    throw std::length_error("journal full");
}

// Runs in a child process: nothing catches this throw.
void escape_uncaught()
{
    cs::print_uncaught_exceptions();
    write_journal();
}

struct settings {
    int* values;
};

DEMO_NOINLINE int read_value(settings const& s, size_t i)
{
    return s.values[i];
}

// Runs in a child process: a null dereference.
void crash()
{
    cs::print_crashes();
    settings const empty{nullptr};
    std::printf("%d\n", read_value(empty, 3));
}

// Runs `body` in a child process, with its reports in sequence with the
// rest, and says how the child ended.
bool run_child(void (*body)(), int expected_signal, char const* signal_name)
{
    std::fflush(stdout);
    pid_t const child = fork();
    if (child == 0) {
        rlimit const no_core = {0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        dup2(STDOUT_FILENO, STDERR_FILENO);
        body();
        _exit(0);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) {
        std::printf("  could not run the child\n");
        return false;
    }
    if (WIFSIGNALED(status))
        std::printf("  the child ended by signal %d (%s), as it would have without the report\n", WTERMSIG(status),
                    WTERMSIG(status) == expected_signal ? signal_name : "unexpected");
    else
        std::printf("  the child exited with status %d\n", WEXITSTATUS(status));
    return true;
}

int main()
{
    std::printf("1. A throw inside the standard library\n");
    try {
        load_settings();
    } catch (std::exception const& e) {
        print_exception_trace(e.what());
        std::printf("  the same in full (trace_format::full()): every frame, full names, addresses:\n");
        print_trace(cs::stacktrace::from_current_exception(), cs::trace_format::full());
    }

    std::printf("\n2. A nested throw inside a handler, then back to the outer one\n");
    try {
        start_service();
    } catch (std::exception const& outer) {
        try {
            clean_up();
        } catch (std::exception const& inner) {
            print_exception_trace(inner.what());
        }
        print_exception_trace(outer.what());
    }

    std::printf("\n3. The calling thread's own stack, through collect (stacktrace::current)\n");
    print_trace(cs::stacktrace::current());

    std::printf("\n4. An uncaught exception in a child process, with the report installed\n");
    if (!run_child(escape_uncaught, SIGABRT, "SIGABRT"))
        return 1;

    std::printf("\n5. A crash in a child process, with the fatal-signal report installed: raw lines\n"
                "   (module, offset, build-id) written from the signal handler, then names\n");
    return run_child(crash, SIGSEGV, "SIGSEGV") ? 0 : 1;
}
