// Heap accounting for the reliability checks: live blocks of the process and
// of the calling thread. heap_watch.cpp also provides quiet_counters.h, so it
// stands in for quiet_counters.cpp where that file cannot run (sanitizers).
#ifndef CALLSNAP_TEST_HEAP_WATCH_H
#define CALLSNAP_TEST_HEAP_WATCH_H

#include "quiet_counters.h"

// Blocks the calling thread has allocated minus those it has freed. A thread
// that gives back everything it took returns to where it started.
long this_thread_heap_blocks();

// Bytes in live blocks of the whole process, as the allocator sized them.
long live_heap_bytes();

// True when the counts come from the sanitizer's allocator hooks rather than
// from interposing malloc.
bool heap_watch_uses_sanitizer_hooks();

#endif
