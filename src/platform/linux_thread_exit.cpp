// Thread exit on Linux (linux_thread_exit.h).
#include "platform/platform.h"

#if CALLSNAP_PLATFORM_LINUX

#include <pthread.h>
#include <sched.h>

#include <atomic>

#include "platform/linux_thread_exit.h"

namespace zelnor {
namespace callsnap {
namespace platform {

namespace {

// The key lives while a handler is registered; its destructor runs each
// thread's release once, on that thread, as the thread ends. The flag is read
// by any thread's first recorded throw and cleared by the unloading one.
pthread_key_t exit_key;
std::atomic<bool> exit_key_made{false};
std::atomic<void (*)(void*)> exit_function{nullptr};
// Releases under way on ending threads, which the unload waits for.
std::atomic<int> exits_running{0};

void run_exit_function(void* arg)
{
    exits_running.fetch_add(1, std::memory_order_acquire);
    if (void (*const release)(void*) = exit_function.load(std::memory_order_relaxed))
        release(arg);
    exits_running.fetch_sub(1, std::memory_order_release);
}

} // namespace

void start_thread_exits() noexcept
{
    exit_key_made.store(pthread_key_create(&exit_key, run_exit_function) == 0, std::memory_order_release);
}

// The unloading thread (at dlclose, or the thread running exit) never gets a
// key destructor, so its release runs here. Other live threads keep their
// tables: the key is gone and nothing may call into unmapped code later. A
// thread that ended just before the key went may still be in its release:
// the library stays mapped until it has left.
void stop_thread_exits() noexcept
{
    if (!exit_key_made.load(std::memory_order_acquire))
        return;
    if (void* const arg = pthread_getspecific(exit_key)) {
        pthread_setspecific(exit_key, nullptr);
        run_exit_function(arg);
    }
    pthread_key_delete(exit_key);
    exit_key_made.store(false, std::memory_order_release);
    while (exits_running.load(std::memory_order_acquire) != 0)
        sched_yield();
}

void run_at_thread_exit(void (*release)(void*), void* arg) noexcept
{
    if (!exit_key_made.load(std::memory_order_acquire))
        return;
    exit_function.store(release, std::memory_order_relaxed);
    pthread_setspecific(exit_key, arg);
}

} // namespace platform
} // namespace callsnap
} // namespace zelnor

#endif
