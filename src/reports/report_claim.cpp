#include "reports/report_claim.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace zelnor {
namespace callsnap {
namespace reports {
namespace {

pid_t this_thread_id() noexcept
{
    return static_cast<pid_t>(syscall(SYS_gettid));
}

// Whether the thread is one of this process's (signal 0 checks, sends
// nothing).
bool in_this_process(pid_t thread) noexcept
{
    return syscall(SYS_tgkill, getpid(), thread, 0) == 0;
}

report_claim claim_of_process{{0}, {0}, {""}};

} // namespace

report_claim& process_report_claim() noexcept
{
    return claim_of_process;
}

claim_outcome claim_report(report_claim& claim) noexcept
{
    pid_t const self = this_thread_id();
    pid_t first = 0;
    while (!claim.reporter.compare_exchange_strong(first, self)) {
        if (first == self)
            return claim.finished.load() == self ? claim_outcome::done : claim_outcome::again;
        if (!in_this_process(first))
            continue; // `first` is the stale claim: take it over
        while (claim.finished.load() != first) {
            timespec const pause = {0, 10 * 1000000L};
            nanosleep(&pause, nullptr);
        }
        return claim_outcome::waited;
    }
    return claim_outcome::report;
}

void finish_report(report_claim& claim) noexcept
{
    claim.finished.store(static_cast<pid_t>(syscall(SYS_gettid)));
}

} // namespace reports
} // namespace callsnap
} // namespace zelnor
