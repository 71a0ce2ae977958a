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
// This process's id, kept so that taking a free lock makes no system call:
// set at load and in the child of every fork(). A child made without the
// fork handlers keeps its parent's, which is what its holder check needs:
// the id it compares against there is asked of the system.
std::atomic<pid_t> own_pid{0};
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

void after_fork_in_child() noexcept
{
    own_pid.store(getpid(), std::memory_order_relaxed);
    after_fork();
}

// At load, so that no fork can come before them. Unloading the library
// removes them.
__attribute__((constructor)) void install_fork_handlers() noexcept
{
    own_pid.store(getpid(), std::memory_order_relaxed);
    pthread_atfork(before_fork, after_fork, after_fork_in_child);
}

bool now_holding(pid_t self) noexcept
{
    holder.store(self, std::memory_order_relaxed);
    return true;
}

} // namespace

bool enter_state(state_deadline deadline) noexcept
{
    if (inside)
        return false;
    // Set before the lock is tried, so that a signal handler that interrupts
    // this thread anywhere from here sees it.
    inside = true;
    if (lock.try_lock())
        return now_holding(own_pid.load(std::memory_order_relaxed));
    pid_t const self = getpid();
    for (;;) {
        pid_t const owner = holder.load(std::memory_order_relaxed);
        if (owner != 0 && owner != self)
            break;
        // Without a deadline a waiter sleeps in the lock itself, woken when
        // it is free. With one the lock is polled: the timed wait goes
        // through pthread_mutex_clocklock, which ThreadSanitizer does not
        // see.
        if (deadline == state_deadline::max()) {
            lock.lock();
            return now_holding(self);
        }
        if (lock.try_lock())
            return now_holding(self);
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    inside = false;
    return false;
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
