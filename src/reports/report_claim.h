// One report per death: the uncaught-exception report and the fatal-signal
// report share one claim. The first thread to claim it reports; any other
// that comes meanwhile waits until it is done (the process is ending
// anyway), and the abort that follows a written report is not reported
// again. Async-signal-safe.
#ifndef CALLSNAP_REPORTS_REPORT_CLAIM_H
#define CALLSNAP_REPORTS_REPORT_CLAIM_H

#include <sys/types.h>

#include <atomic>

namespace zelnor {
namespace callsnap {
namespace reports {

struct report_claim {
    std::atomic<pid_t> reporter; // kernel thread id; 0 while none
    std::atomic<pid_t> finished; // the reporter, once its report is written
    std::atomic<char const*> stage; // what the reporter does now, for a fault inside it
};

enum class claim_outcome {
    report, // this thread reports, then calls finish_report
    waited, // another thread reported
    done,   // this thread wrote a report already
    again,  // this thread is reporting now: a fault or terminate inside the report
};

// The claim of this process, for both reports.
report_claim& process_report_claim() noexcept;

// A claim left by a thread of another process (a parent that forked while
// it reported) is taken over.
claim_outcome claim_report(report_claim& claim) noexcept;
void finish_report(report_claim& claim) noexcept;

} // namespace reports
} // namespace callsnap
} // namespace zelnor

#endif
