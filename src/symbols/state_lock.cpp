// The lock of the symbol state. A fork through fork() waits for the state to
// be free, so the child inherits it consistent and free, except when the
// forking thread itself holds it (a fork from a signal handler), which the
// child's copy of that thread then still sees. A raw fork (clone, vfork, or a
// crash handler's) runs no fork handlers: the child recognises the holder as
// its parent's by the process id kept with the lock.
#include "symbols/state_lock.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace zelnor {
namespace callsnap {
namespace symbols {
namespace {

std::mutex lock;
// The process id of the holder; 0 when free.
std::atomic<pid_t> holder{0};
// Initial-exec: reading it must not allocate, even in a signal handler.
__attribute__((tls_model("initial-exec"))) thread_local bool inside = false;
__attribute__((tls_model("initial-exec"))) thread_local bool locked_for_fork = false;

void before_fork() noexcept
{
    if (!inside) {
        lock.lock();
        locked_for_fork = true;
    }
}

void after_fork() noexcept
{
    if (locked_for_fork) {
        locked_for_fork = false;
        lock.unlock();
    }
}

// At load, so that no fork can come before them. Unloading the library
// removes them.
__attribute__((constructor)) void install_fork_handlers() noexcept
{
    pthread_atfork(before_fork, after_fork, after_fork);
}

} // namespace

bool enter_state(state_deadline deadline) noexcept
{
    if (inside)
        return false;
    // Set before the lock is tried, so that a signal handler that interrupts
    // this thread anywhere from here sees it.
    inside = true;
    for (;;) {
        // Polled rather than waited for with a deadline: the timed wait goes
        // through pthread_mutex_clocklock, which ThreadSanitizer does not see.
        if (lock.try_lock()) {
            holder.store(getpid(), std::memory_order_relaxed);
            return true;
        }
        pid_t const owner = holder.load(std::memory_order_relaxed);
        if ((owner != 0 && owner != getpid()) || std::chrono::steady_clock::now() >= deadline) {
            inside = false;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void leave_state() noexcept
{
    holder.store(0, std::memory_order_relaxed);
    lock.unlock();
    inside = false;
}

} // namespace symbols
} // namespace callsnap
} // namespace zelnor
