// Threads on stacks of the test's own. The thread library keeps no cache of
// such stacks and frees each thread's storage when it is joined, so heap
// counts taken around threads return exactly to where they were.
#ifndef CALLSNAP_TEST_OWN_THREAD_H
#define CALLSNAP_TEST_OWN_THREAD_H

#include <pthread.h>
#include <sys/mman.h>

#include <cstdlib>
#include <functional>

struct own_thread {
    pthread_t thread;
    void* stack;
};

constexpr size_t own_stack_bytes = size_t{1} << 20;

inline own_thread start_own_thread(void* (*body)(void*), void* arg)
{
    own_thread t{};
    t.stack = mmap(nullptr, own_stack_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstack(&attributes, t.stack, own_stack_bytes);
    if (t.stack == MAP_FAILED || pthread_create(&t.thread, &attributes, body, arg) != 0)
        std::abort();
    pthread_attr_destroy(&attributes);
    return t;
}

inline void* run_own_function(void* function)
{
    (*static_cast<std::function<void()> const*>(function))();
    return nullptr;
}

// `body` must outlive the thread.
inline own_thread start_own_thread(std::function<void()> const& body)
{
    return start_own_thread(run_own_function, const_cast<std::function<void()>*>(&body));
}

inline void join_own_thread(own_thread const& t)
{
    if (pthread_join(t.thread, nullptr) != 0)
        std::abort();
    munmap(t.stack, own_stack_bytes);
}

#endif
