// Counts live heap blocks and bytes. Without a sanitizer the program
// interposes malloc and its relatives; under
// AddressSanitizer or ThreadSanitizer, which own malloc, the counts come from
// their allocator hooks instead.
#include "heap_watch.h"

#include <dirent.h>
#include <pthread.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#  define HEAP_WATCH_HOOKS 1
#elif defined(__has_feature)
#  if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#    define HEAP_WATCH_HOOKS 1
#  endif
#endif
#ifndef HEAP_WATCH_HOOKS
#  define HEAP_WATCH_HOOKS 0
#endif

namespace {

// Each total is exact once the threads that touch it are done, but the two are updated separately,
// so a read in between can see a block counted without its bytes.
std::atomic<long> live_blocks{0};
std::atomic<long> live_bytes{0};
// Signed because it can fall below zero: a thread that frees a block another thread allocated
// takes one off its own count.
thread_local long thread_blocks = 0;
thread_local bool starved = false;

void born(size_t bytes)
{
    live_blocks.fetch_add(1, std::memory_order_relaxed);
    live_bytes.fetch_add(static_cast<long>(bytes), std::memory_order_relaxed);
    ++thread_blocks;
}

void died(size_t bytes)
{
    live_blocks.fetch_sub(1, std::memory_order_relaxed);
    live_bytes.fetch_sub(static_cast<long>(bytes), std::memory_order_relaxed);
    --thread_blocks;
}

} // namespace

namespace {

int threads_of_process()
{
    DIR* const tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        return -1;
    int count = 0;
    // Skips "." and ".."; what is left is one entry per thread.
    while (dirent const* const entry = readdir(tasks))
        count += entry->d_name[0] != '.' ? 1 : 0;
    closedir(tasks);
    return count;
}

// The main thread, and any a sanitizer runs beside it: ThreadSanitizer starts
// its background thread with the program's first thread, so one is started
// and joined here first.
void* nothing(void*) { return nullptr; }

int threads_beside_main()
{
    pthread_t thread;
    if (pthread_create(&thread, nullptr, nothing, nullptr) == 0)
        pthread_join(thread, nullptr);
    return threads_of_process();
}

// Taken during static initialisation, before main runs, as the baseline that
// wait_until_no_other_threads compares with.
int const threads_at_start = threads_beside_main();

} // namespace

bool wait_until_no_other_threads()
{
    timespec const millisecond = {0, 1000000};
    // 60000 sleeps of one millisecond each make the minute after which the wait gives up.
    for (int waited = 0; waited < 60000; ++waited) {
        if (threads_of_process() <= threads_at_start)
            return true;
        nanosleep(&millisecond, nullptr);
    }
    return false;
}

long live_heap_blocks() { return live_blocks.load(); }
long live_heap_bytes() { return live_bytes.load(); }
long this_thread_heap_blocks() { return thread_blocks; }

bool heap_watch_counts()
{
    char const* const preload = getenv("LD_PRELOAD");
    return preload == nullptr || strstr(preload, "vgpreload") == nullptr;
}

void starve_this_thread(bool on) { starved = on; }

// The flag is read by the interposed functions below and not by the sanitizer hooks, so with hooks
// nothing can be made to fail.
bool heap_watch_can_fail() { return !HEAP_WATCH_HOOKS && heap_watch_counts(); }

#if HEAP_WATCH_HOOKS

extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void*, size_t), void (*free_hook)(const volatile void*));
extern "C" size_t __sanitizer_get_allocated_size(const volatile void* block);

namespace {

void on_malloc(const volatile void*, size_t bytes)
{
    born(bytes);
}

// The hook is handed an address alone, so the size comes from the allocator. Null was never
// counted as a block and is passed over.
void on_free(const volatile void* block)
{
    if (block != nullptr)
        died(__sanitizer_get_allocated_size(block));
}

__attribute__((constructor)) void install_hooks()
{
    __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
}

} // namespace

#else

#include <malloc.h>

extern "C" {
// glibc's own entry points. The functions below replace the public names, so calling malloc from
// inside them would call themselves without end.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {

// Counts the usable size, not the requested one, because that is all free can find out later. If a
// request for 1 byte yields 24 usable bytes, 24 are added here and the same 24 taken off in
// uncounted.
void* counted(void* block)
{
    if (block != nullptr)
        born(malloc_usable_size(block));
    return block;
}

void uncounted(void* block)
{
    if (block != nullptr)
        died(malloc_usable_size(block));
}

} // namespace

extern "C" {

void* malloc(size_t bytes)
{
    return starved ? nullptr : counted(__libc_malloc(bytes));
}

void* calloc(size_t n, size_t bytes)
{
    return starved ? nullptr : counted(__libc_calloc(n, bytes));
}

// A moved block counts as the old one freed and a new one allocated, by the
// thread that moved it.
void* realloc(void* block, size_t bytes)
{
    // A size of zero is let through even when starved, since it asks for no memory and can release
    // the block.
    if (starved && bytes != 0)
        return nullptr;
    // Must be read before the call, after which the old block may no longer exist.
    size_t const old_bytes = block != nullptr ? malloc_usable_size(block) : 0;
    void* const moved = __libc_realloc(block, bytes);
    // A failed realloc leaves the old block live, so null with a nonzero size takes nothing off.
    // Growing 24 usable bytes to 1000 takes off 24 and adds the new block's size, leaving the
    // block count as it was.
    if (block != nullptr && (moved != nullptr || bytes == 0))
        died(old_bytes);
    return counted(moved);
}

void* memalign(size_t alignment, size_t bytes)
{
    return starved ? nullptr : counted(__libc_memalign(alignment, bytes));
}

void* aligned_alloc(size_t alignment, size_t bytes)
{
    return starved ? nullptr : counted(__libc_memalign(alignment, bytes));
}

int posix_memalign(void** out, size_t alignment, size_t bytes)
{
    void* const block = starved ? nullptr : counted(__libc_memalign(alignment, bytes));
    // posix_memalign reports failure by its return value, and `out` is left untouched then.
    if (block == nullptr)
        return 12; // ENOMEM
    *out = block;
    return 0;
}

void free(void* block)
{
    // The size has to be read while the block is still allocated. Starving does not stop a thread
    // from freeing.
    uncounted(block);
    __libc_free(block);
}

} // extern "C"

#endif
