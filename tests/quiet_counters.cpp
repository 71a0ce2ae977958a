/*
 * Defines the allocation functions, the mutex lock and the loader walk over the C library's own,
 * so each call passes through here, is tallied if counting is armed, and is then forwarded. The
 * tallies are process-wide, so calls from all threads add up between arming and disarming.
 */
#include "quiet_counters.h"

#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <stddef.h>

#include <atomic>

extern "C" {
// Calling glibc's internal entry points avoids a dlsym lookup, which may itself allocate and
// re-enter these wrappers.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
}

namespace {

std::atomic<bool> armed{false};
std::atomic<long> allocations{0};
std::atomic<long> locks{0};
std::atomic<long> loader_walks{0};
// Runs before the forwarded call, so failed attempts count too: malloc then a failing realloc adds
// 2.
void count(std::atomic<long>& counter)
{
    if (armed.load(std::memory_order_relaxed))
        counter.fetch_add(1, std::memory_order_relaxed);
}

using mutex_lock_fn = int (*)(pthread_mutex_t*);
using iterate_phdr_fn = int (*)(int (*)(dl_phdr_info*, size_t, void*), void*);

mutex_lock_fn next_mutex_lock;
iterate_phdr_fn next_iterate_phdr;

__attribute__((constructor)) void find_next()
{
    // RTLD_NEXT skips this object's own definition; a default lookup could return the wrapper and
    // recurse forever.
    next_mutex_lock = reinterpret_cast<mutex_lock_fn>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    next_iterate_phdr = reinterpret_cast<iterate_phdr_fn>(dlsym(RTLD_NEXT, "dl_iterate_phdr"));
}

} // namespace

void arm_quiet_counters()
{
    allocations = 0;
    locks = 0;
    loader_walks = 0;
    // Set last, so the resets cannot erase calls already being counted.
    armed = true;
}

quiet_counts disarm_quiet_counters()
{
    armed = false;
    return {allocations.load(), locks.load(), loader_walks.load()};
}

extern "C" {

void* malloc(size_t bytes)
{
    count(allocations);
    return __libc_malloc(bytes);
}

void* calloc(size_t n, size_t bytes)
{
    count(allocations);
    return __libc_calloc(n, bytes);
}

void* realloc(void* block, size_t bytes)
{
    count(allocations);
    return __libc_realloc(block, bytes);
}

void* memalign(size_t alignment, size_t bytes)
{
    count(allocations);
    return __libc_memalign(alignment, bytes);
}

void* aligned_alloc(size_t alignment, size_t bytes)
{
    count(allocations);
    return __libc_memalign(alignment, bytes);
}

int posix_memalign(void** out, size_t alignment, size_t bytes)
{
    count(allocations);
    void* const block = __libc_memalign(alignment, bytes);
    // The error goes back as the return value, and *out keeps its old value.
    if (block == nullptr)
        return 12; // ENOMEM
    *out = block;
    return 0;
}

int pthread_mutex_lock(pthread_mutex_t* mutex)
{
    count(locks);
    return next_mutex_lock(mutex);
}

int dl_iterate_phdr(int (*callback)(dl_phdr_info*, size_t, void*), void* data)
{
    count(loader_walks);
    return next_iterate_phdr(callback, data);
}

} // extern "C"
