// The child is made with the fork system call itself: fork() would run the
// process's fork handlers, which is not safe in a signal handler. It
// inherits the raw lines through a pipe filled before the fork, so the
// parent never blocks on it.
#include "reports/crash_names.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "format/choices.h"
#include "format/trace_text.h"
#include "symbols/resolver.h"

extern char** environ;

namespace zelnor {
namespace callsnap {
namespace reports {
namespace {

char symbolizer[PATH_MAX];

bool take_if_runnable(std::string const& path) noexcept
{
    if (path.empty() || path.size() >= sizeof symbolizer || access(path.c_str(), X_OK) != 0)
        return false;
    memcpy(symbolizer, path.c_str(), path.size() + 1);
    return true;
}

// A child by the system call itself, so that no fork handler runs. aarch64
// has no fork call, only clone, which with just SIGCHLD is the same.
long raw_fork() noexcept
{
#if defined(SYS_fork)
    return syscall(SYS_fork);
#else
    return syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
#endif
}

void say(char const* text) noexcept
{
    write_all(STDERR_FILENO, text, strlen(text));
}

// The child, after the fork, when no symbolizer could be run: the
// resolver's copy, if the state is free. An interrupted frame's address is
// the instruction itself, looked up one byte on, since the resolver looks
// one byte back.
void names_in_process(raw_frame const* frames, size_t count) noexcept
{
    try {
        std::vector<frame> lookups;
        for (size_t i = 0; i < count; ++i)
            lookups.emplace_back(reinterpret_cast<void const*>(frames[i].address + (frames[i].exact ? 1 : 0)));
        std::vector<symbols::frame_symbols_ptr> known;
        if (!symbols::try_symbolise(lookups.data(), count, std::chrono::steady_clock::now() + std::chrono::seconds(2), known)) {
            say("  not available: the symbol state was busy\n");
            return;
        }
        std::vector<void const*> addresses;
        for (size_t i = 0; i < count; ++i) {
            addresses.push_back(reinterpret_cast<void const*>(frames[i].address));
            if (frames[i].exact && known[i]->has_offset) {
                // The offset of the instruction, as its raw line says.
                symbols::frame_symbols shown = *known[i];
                --shown.offset;
                known[i] = std::make_shared<symbols::frame_symbols const>(std::move(shown));
            }
        }
        std::string const text = format::trace_text(addresses.data(), known, count, 0,
                                                    format::environment_choices(format::colour_for_stderr()));
        write_all(STDERR_FILENO, text.data(), text.size());
    } catch (...) {
    }
}

struct in_process_names {
    raw_frame const* frames;
    size_t count;
};
in_process_names pending_names;

void run_pending_names() noexcept
{
    names_in_process(pending_names.frames, pending_names.count);
}

// The child is a copy of the handler's thread, on the alternate stack,
// which reading DWARF would overflow: the resolver runs on a stack of its
// own.
void names_on_a_stack_of_their_own(raw_frame const* frames, size_t count) noexcept
{
    size_t const size = 8 << 20;
    void* const stack = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ucontext_t here, there;
    if (stack == MAP_FAILED || getcontext(&there) != 0) {
        say("  not available: no stack for the resolver\n");
        return;
    }
    there.uc_stack.ss_sp = stack;
    there.uc_stack.ss_size = size;
    there.uc_link = &here;
    pending_names = {frames, count};
    makecontext(&there, run_pending_names, 0);
    swapcontext(&here, &there);
}

[[noreturn]] void child(int lines, raw_frame const* frames, size_t count) noexcept
{
    // A fault here ends the child, not in the parent's handler.
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP})
        sigaction(signal, &fallback, nullptr);
    if (symbolizer[0] != '\0') {
        dup2(lines, STDIN_FILENO);
        dup2(STDERR_FILENO, STDOUT_FILENO);
        char name[] = "callsnap-symbolize";
        char traces[] = "--traces";
        char* const arguments[] = {name, traces, nullptr};
        // The dying process waits for this child: it reads the index but
        // adds nothing to it. First, so that it wins over the program's own.
        static char* environment[1024];
        static char read_only[] = "CALLSNAP_INDEX_FILL=none";
        size_t kept = 0;
        environment[kept++] = read_only;
        for (char** at = environ; at != nullptr && *at != nullptr && kept + 1 < 1024; ++at)
            environment[kept++] = *at;
        environment[kept] = nullptr;
        execve(symbolizer, arguments, environment);
    }
    names_on_a_stack_of_their_own(frames, count);
    _exit(0);
}

} // namespace

void find_symbolizer() noexcept
{
    try {
        if (char const* const chosen = getenv("CALLSNAP_SYMBOLIZER")) {
            take_if_runnable(chosen);
            return;
        }
        Dl_info self;
        if (dladdr(reinterpret_cast<void const*>(&find_symbolizer), &self) == 0 || self.dli_fname == nullptr)
            return;
        std::string const library = self.dli_fname;
        std::string const directory = library.substr(0, library.rfind('/') + 1);
        take_if_runnable(directory + CALLSNAP_LIBDIR_TO_BINDIR "/callsnap-symbolize")
            || take_if_runnable(directory + "callsnap-symbolize");
    } catch (...) {
    }
}

void write_crash_names(raw_frame const* frames, size_t count, int deadline_seconds) noexcept
{
    say("names:\n");
    int lines[2];
    if (syscall(SYS_pipe2, lines, O_CLOEXEC | O_NONBLOCK) != 0) {
        say("  not available: no pipe\n");
        return;
    }
    // The child reads the lines only once the parent has written them all:
    // room for the longest paths. Static: the alternate stack may be small.
    fcntl(lines[1], F_SETPIPE_SZ, static_cast<int>(count * raw_line_room));
    static safe_text text;
    text.size = 0;
    for (size_t i = 0; i < count; ++i)
        write_raw_line(lines[1], text, i, frames[i]);
    write_out(lines[1], text);
    close(lines[1]);
    long const pid = raw_fork();
    if (pid == 0)
        child(lines[0], frames, count);
    close(lines[0]);
    if (pid < 0) {
        say("  not available: no child process\n");
        return;
    }
    for (int waited_ms = 0;; waited_ms += 10) {
        int status = 0;
        pid_t const done = waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
        if (done == static_cast<pid_t>(pid) && WIFSIGNALED(status)) {
            // Say so, rather than leave "names:" empty (a file it read shrank, say).
            char number[] = "00\n";
            number[0] = static_cast<char>('0' + WTERMSIG(status) / 10 % 10);
            number[1] = static_cast<char>('0' + WTERMSIG(status) % 10);
            say("  not available: the symbolizing child ended by signal ");
            say(number[0] == '0' ? number + 1 : number);
            return;
        }
        if (done != 0)
            return; // finished, or reaped by another thread of the program
        if (waited_ms >= deadline_seconds * 1000) {
            kill(static_cast<pid_t>(pid), SIGKILL);
            waitpid(static_cast<pid_t>(pid), &status, 0);
            say("  not available: the symbolizing child did not finish in time\n");
            return;
        }
        timespec const pause = {0, 10 * 1000000L};
        nanosleep(&pause, nullptr);
    }
}

} // namespace reports
} // namespace callsnap
} // namespace zelnor
