// One report per process at a time: the first thread to claim it reports;
// any other that comes meanwhile waits until it is done (the process is
// ending anyway). Async-signal-safe.
#ifndef CALLSNAP_SYMBOLS_REPORT_CLAIM_H
#define CALLSNAP_SYMBOLS_REPORT_CLAIM_H

#include <sys/types.h>

#include <atomic>

namespace zelnor {
namespace callsnap {
namespace symbols {

struct report_claim {
    std::atomic<pid_t> reporter; // kernel thread id; 0 while none
    std::atomic<pid_t> finished; // the reporter, once its report is written
};

enum class claim_outcome {
    report, // this thread reports, then calls finish_report
    waited, // another thread reported
    again,  // this thread is already reporting: a fault or terminate inside the report
};

// A claim left by a thread of another process (a parent that forked while
// it reported) is taken over.
claim_outcome claim_report(report_claim& claim) noexcept;
void finish_report(report_claim& claim) noexcept;

} // namespace symbols
} // namespace callsnap
} // namespace zelnor

#endif
