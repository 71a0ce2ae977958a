// Per-thread exit functions on Linux: a pthread key whose destructor runs
// each thread's release as the thread ends (platform.h's run_at_thread_exit).
#ifndef ZELNOR_CALLSNAP_PLATFORM_LINUX_THREAD_EXIT_H
#define ZELNOR_CALLSNAP_PLATFORM_LINUX_THREAD_EXIT_H

namespace zelnor {
namespace callsnap {
namespace platform {

// Made when the first handler registers, gone when the last is removed.
void start_thread_exits() noexcept;
void stop_thread_exits() noexcept;

} // namespace platform
} // namespace callsnap
} // namespace zelnor

#endif
