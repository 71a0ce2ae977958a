// The fatal-signal report. The handler runs on an alternate stack of its
// own and uses async-signal-safe calls only: the raw lines come from a walk
// of the stack (symbols/interrupted.h) and from /proc/self/maps. Names come from a child: it runs callsnap-symbolize on the
// raw lines when that program is found (a fresh process, so no lock of the
// dying one matters), else the resolver's copy in the child, which may find
// a lock held by a thread that the child does not have. Either way the
// parent waits for it only until a deadline.
#include <errno.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>

#include "reports/crash_names.h"
#include "reports/interrupted.h"
#include "reports/raw_frames.h"
#include "reports/report_claim.h"
#include "reports/safe_text.h"
#include "zelnor/callsnap/describe.h"
#include "zelnor/callsnap/uncaught.h"

namespace zelnor {
namespace callsnap {

namespace {

using reports::append;
using reports::append_decimal;
using reports::append_hex;
using reports::raw_frame;
using reports::safe_text;
using reports::write_out;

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

// A fault inside a step of the report comes back to that step's start
// (guarded), and the report goes on without it. Armed only while a step runs.
sigjmp_buf escape;
volatile sig_atomic_t escape_armed = 0;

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
    size_t const walked_count = reports::walk_this_thread(walked, sizeof walked / sizeof walked[0], 0);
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

// The report's text: static, since the alternate stack a program set up
// may be small.
safe_text text;

void write_header(int signal, siginfo_t const* info) noexcept
{
    text.size = 0;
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

char const* signal_name(int signal) noexcept
{
    for (crash_signal const& known : crash_signals) {
        if (known.number == signal)
            return known.name;
    }
    return "";
}

// What the report could not do, and the signal that stopped it.
void write_could_not(char const* what, int fault) noexcept
{
    safe_text line{};
    append(line, "callsnap: could not ");
    append(line, what);
    append(line, " (signal ");
    append_decimal(line, static_cast<unsigned>(fault));
    append(line, " (");
    append(line, signal_name(fault));
    append(line, ") inside the report)\n");
    write_out(STDERR_FILENO, line);
}

// The report's state between its steps: static, so that a step left by
// siglongjmp leaves nothing behind in a frame.
struct report_state {
    int signal;
    siginfo_t const* info;
    void const* context;
    size_t count;
};
report_state state;

// Runs one step of the report; a fault inside it comes back here (the
// frame holding the jump stays alive while the step runs). False, and
// said, when the step was cut short.
bool guarded(void (*step)(), char const* what, reports::report_claim& claim) noexcept
{
    claim.stage.store(what);
    int const fault = sigsetjmp(escape, 1);
    if (fault == 0) {
        escape_armed = 1;
        step();
        escape_armed = 0;
        return true;
    }
    escape_armed = 0;
    write_could_not(what, fault);
    return false;
}

void step_header() noexcept
{
    write_header(state.signal, state.info);
}

void step_walk() noexcept
{
    state.count = interrupted_frames(state.context);
}

void step_modules() noexcept
{
    reports::find_raw_modules(frames, state.count);
}

void step_raw_lines() noexcept
{
    text.size = 0;
    for (size_t i = 0; i < state.count; ++i)
        write_raw_line(STDERR_FILENO, text, i, frames[i]);
    // Out before the check, which reads the last frame's unwind tables and
    // so may fault.
    write_out(STDERR_FILENO, text);
    if (state.count > 0 && reports::walk_cut_at(frames[state.count - 1].address, frames[state.count - 1].exact)) {
        append(text, reports::walk_cut_line);
        write_out(STDERR_FILENO, text);
    }
}

void step_names() noexcept
{
    reports::write_crash_names(frames, state.count, names_deadline_seconds);
}

void report(int signal, siginfo_t const* info, void const* context, reports::report_claim& claim) noexcept
{
    state = {signal, info, context, 0};
    guarded(step_header, "write the header", claim);
    // The interrupted instruction is known without a walk.
    frames[0] = {};
    frames[0].address = interrupted_pc(context);
    frames[0].exact = true;
    if (!guarded(step_walk, "walk the stack past the interrupted instruction", claim))
        state.count = 1;
    if (!guarded(step_modules, "read the modules of the frames", claim)) {
        for (size_t i = 0; i < state.count; ++i) {
            frames[i].module[0] = '\0';
            frames[i].bias_known = false;
            frames[i].build_id[0] = '\0';
        }
    }
    if (guarded(step_raw_lines, "write the raw lines", claim))
        guarded(step_names, "name the frames", claim);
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
    // Held until the handler returns, as without the report.
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, signal);
    sigprocmask(SIG_BLOCK, &just_this, nullptr);
    syscall(SYS_tgkill, getpid(), this_thread_id(), signal);
}

// A fault inside the uncaught-exception report: the process ends as that
// report would have ended it, by SIGABRT.
[[noreturn]] void end_as_uncaught() noexcept
{
    restore_dispositions();
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigaction(SIGABRT, &fallback, nullptr);
    sigset_t just_abort;
    sigemptyset(&just_abort);
    sigaddset(&just_abort, SIGABRT);
    sigprocmask(SIG_UNBLOCK, &just_abort, nullptr);
    for (;;)
        syscall(SYS_tgkill, getpid(), this_thread_id(), SIGABRT);
}

void crash_handler(int signal, siginfo_t* info, void* context) noexcept
{
    int const saved_errno = errno;
    reports::report_claim& claim = reports::process_report_claim();
    // Waited or done: a report is written (one per death). Again: a fault
    // inside a report.
    switch (reports::claim_report(claim)) {
    case reports::claim_outcome::report:
        report(signal, info, context, claim);
        reports::finish_report(claim);
        break;
    case reports::claim_outcome::again:
        if (escape_armed)
            siglongjmp(escape, signal);
        // Inside the uncaught-exception report.
        write_could_not(claim.stage.load(), signal);
        end_as_uncaught();
    case reports::claim_outcome::waited:
    case reports::claim_outcome::done:
        break;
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
    reports::find_symbolizer();
    reports::prepare_walk_cut_check();
    install_alternate_stack();
    struct sigaction action = {};
    action.sa_sigaction = crash_handler;
    // NODEFER: a fault of the same kind inside the report comes here too.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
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
