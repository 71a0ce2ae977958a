// Heap accounting for the reliability checks: live blocks of the process and
// of the calling thread. It works under the sanitizers too.
#ifndef CALLSNAP_TEST_HEAP_WATCH_H
#define CALLSNAP_TEST_HEAP_WATCH_H

// Heap blocks allocated and not yet freed, in the whole process.
long live_heap_blocks();

// Waits until the process has no more threads than it started with, so that
// the process-wide counts hold still: a thread that has done its work may still
// be ending and freeing (libc++'s std::async detaches its thread, which can
// outlive the get() that returned its result). False if others remain after
// a minute.
bool wait_until_no_other_threads();

// Blocks the calling thread has allocated minus those it has freed. A thread
// that gives back everything it took returns to where it started.
long this_thread_heap_blocks();

// Bytes in live blocks of the whole process, as the allocator sized them.
long live_heap_bytes();

// False under valgrind, which puts its own malloc in place of every other,
// this program's included: nothing is counted there, and valgrind's leak
// check stands in.
bool heap_watch_counts();

// While on, every allocation the calling thread makes fails, as when memory
// runs out. Only where this program's malloc is the process's (no sanitizer,
// no valgrind): heap_watch_can_fail() says so.
void starve_this_thread(bool on);
bool heap_watch_can_fail();

#endif
