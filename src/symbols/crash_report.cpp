// The fatal-signal report. The handler runs on an alternate stack of its
// own and uses async-signal-safe calls only: the raw lines come from a walk
// of the stack (symbols/interrupted.h) and from /proc/self/maps. Names come from a child: it runs callsnap-symbolize on the
// raw lines when that program is found (a fresh process, so no lock of the
// dying one matters), else the resolver's copy in the child, which may find
// a lock held by a thread that the child does not have. Either way the
// parent waits for it only until a deadline.
#include <errno.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>

#include "symbols/crash_names.h"
#include "symbols/interrupted.h"
#include "symbols/raw_frames.h"
#include "symbols/report_claim.h"
#include "symbols/safe_text.h"
#include "zelnor/callsnap/describe.h"
#include "zelnor/callsnap/uncaught.h"

namespace zelnor {
namespace callsnap {

namespace {

using symbols::append;
using symbols::append_decimal;
using symbols::append_hex;
using symbols::raw_frame;
using symbols::safe_text;
using symbols::write_out;

struct crash_signal {
    int number;
    char const* name;
};

constexpr crash_signal crash_signals[] = {
    {SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"}, {SIGILL, "SIGILL"},
    {SIGFPE, "SIGFPE"},   {SIGABRT, "SIGABRT"}, {SIGTRAP, "SIGTRAP"},
};
constexpr size_t signal_count = sizeof crash_signals / sizeof crash_signals[0];

struct sigaction previous[signal_count];
std::atomic<bool> installed{false};

symbols::report_claim claim{{0}, {0}};

// How long the parent waits for the names.
constexpr int names_deadline_seconds = 10;

constexpr size_t frame_limit = 64;
// The report's own memory: one report per process.
raw_frame frames[frame_limit];
void const* walked[frame_limit + 32];

pid_t this_thread_id() noexcept
{
    return static_cast<pid_t>(syscall(SYS_gettid));
}

char const* code_name(int signal, int code) noexcept
{
    switch (code) {
    case SI_USER: return "SI_USER";
    case SI_TKILL: return "SI_TKILL";
    case SI_QUEUE: return "SI_QUEUE";
    case SI_KERNEL: return "SI_KERNEL";
    default: break;
    }
    if (signal == SIGSEGV)
        return code == SEGV_MAPERR ? "SEGV_MAPERR" : code == SEGV_ACCERR ? "SEGV_ACCERR" : "";
    if (signal == SIGBUS)
        return code == BUS_ADRALN ? "BUS_ADRALN" : code == BUS_ADRERR ? "BUS_ADRERR" : code == BUS_OBJERR ? "BUS_OBJERR" : "";
    if (signal == SIGFPE)
        return code == FPE_INTDIV ? "FPE_INTDIV" : code == FPE_INTOVF ? "FPE_INTOVF" : code == FPE_FLTDIV ? "FPE_FLTDIV" : "";
    if (signal == SIGILL)
        return code == ILL_ILLOPN ? "ILL_ILLOPN" : code == ILL_ILLOPC ? "ILL_ILLOPC" : "";
    if (signal == SIGTRAP)
        return code == TRAP_BRKPT ? "TRAP_BRKPT" : code == TRAP_TRACE ? "TRAP_TRACE" : "";
    return "";
}

uintptr_t interrupted_pc(void const* context) noexcept
{
    auto const& machine = static_cast<ucontext_t const*>(context)->uc_mcontext;
#if defined(__x86_64__)
    return static_cast<uintptr_t>(machine.gregs[REG_RIP]);
#elif defined(__i386__)
    return static_cast<uintptr_t>(machine.gregs[REG_EIP]);
#elif defined(__aarch64__)
    return static_cast<uintptr_t>(machine.pc);
#else
    return 0;
#endif
}

// The frames from the interrupted instruction outward: the walk goes from
// here, through this handler and the signal frame; the part after the
// interrupted instruction is kept.
size_t interrupted_frames(void const* context) noexcept
{
    uintptr_t const pc = interrupted_pc(context);
    frames[0].address = pc;
    frames[0].exact = true;
    size_t count = 1;
    size_t const walked_count = symbols::walk_this_thread(walked, sizeof walked / sizeof walked[0], 0);
    size_t at = 0;
    while (at < walked_count && reinterpret_cast<uintptr_t>(walked[at]) != pc)
        ++at;
    for (++at; at < walked_count && count < frame_limit; ++at) {
        frames[count].address = reinterpret_cast<uintptr_t>(walked[at]);
        frames[count].exact = false;
        ++count;
    }
    return count;
}

void write_header(int signal, siginfo_t const* info) noexcept
{
    safe_text text{};
    append(text, "\ncallsnap: fatal signal ");
    append_decimal(text, static_cast<unsigned>(signal));
    for (crash_signal const& known : crash_signals) {
        if (known.number == signal) {
            append(text, " (");
            append(text, known.name);
            append(text, ")");
        }
    }
    append(text, ", code ");
    if (info->si_code < 0) {
        append(text, "-");
        append_decimal(text, static_cast<unsigned>(-info->si_code));
    } else {
        append_decimal(text, static_cast<unsigned>(info->si_code));
    }
    char const* const code = code_name(signal, info->si_code);
    if (code[0] != '\0') {
        append(text, " (");
        append(text, code);
        append(text, ")");
    }
    if (info->si_code > 0 && signal != SIGABRT) {
        append(text, ", fault address ");
        append_hex(text, reinterpret_cast<uintptr_t>(info->si_addr));
    }
    append(text, ", thread ");
    append_decimal(text, static_cast<unsigned>(this_thread_id()));
    append(text, "\n");
    write_out(STDERR_FILENO, text);
}

void report(int signal, siginfo_t const* info, void const* context) noexcept
{
    write_header(signal, info);
    size_t const count = interrupted_frames(context);
    symbols::find_raw_modules(frames, count);
    safe_text text{};
    for (size_t i = 0; i < count; ++i) {
        if (text.size > sizeof text.data - 400)
            write_out(STDERR_FILENO, text);
        append_raw_line(text, i, frames[i]);
    }
    if (count > 0 && symbols::walk_cut_at(frames[count - 1].address, frames[count - 1].exact))
        append(text, symbols::walk_cut_line);
    write_out(STDERR_FILENO, text);
    symbols::write_crash_names(frames, count, names_deadline_seconds);
}

void restore_dispositions() noexcept
{
    for (size_t i = 0; i < signal_count; ++i)
        sigaction(crash_signals[i].number, &previous[i], nullptr);
}

// With the dispositions as before: a fault the kernel raised happens again
// when the handler returns and the instruction runs again; anything else
// (abort, kill, a breakpoint, which would not repeat) is raised again, and
// arrives when the handler returns.
void end_as_without(int signal, siginfo_t const* info) noexcept
{
    if (info->si_code > 0 && signal != SIGTRAP && signal != SIGABRT)
        return;
    syscall(SYS_tgkill, getpid(), this_thread_id(), signal);
}

void crash_handler(int signal, siginfo_t* info, void* context) noexcept
{
    int const saved_errno = errno;
    // Waited: the other thread's report is written. Again: a fault inside
    // the report ends the process as the first would have.
    if (symbols::claim_report(claim) == symbols::claim_outcome::report) {
        report(signal, info, context);
        symbols::finish_report(claim);
    }
    restore_dispositions();
    end_as_without(signal, info);
    errno = saved_errno;
}

// An alternate stack for the installing thread, unless it has one already,
// so that a stack overflow is reported too. A guard page below it.
void install_alternate_stack() noexcept
{
    stack_t current;
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0)
        return;
    size_t const page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t const size = 128 * 1024;
    void* const memory = mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        return;
    mprotect(memory, page, PROT_NONE);
    stack_t const stack = {static_cast<char*>(memory) + page, 0, size};
    if (sigaltstack(&stack, nullptr) != 0)
        munmap(memory, size + page);
}

} // namespace

void print_crashes() noexcept
{
    if (installed.exchange(true))
        return;
    symbols::find_symbolizer();
    install_alternate_stack();
    struct sigaction action = {};
    action.sa_sigaction = crash_handler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < signal_count; ++i)
        sigaction(crash_signals[i].number, &action, &previous[i]);
}

} // namespace callsnap
} // namespace zelnor

extern "C" void zelnor_callsnap_print_crashes(void) noexcept
{
    zelnor::callsnap::print_crashes();
}
