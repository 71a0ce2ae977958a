// A scripted platform for driving the throw-capture logic with synthetic
// exception records: a heap that counts and fails on request, a stack of
// exceptions being handled, and a record of thread-exit registrations.
#ifndef CALLSNAP_TEST_FAKE_PLATFORM_H
#define CALLSNAP_TEST_FAKE_PLATFORM_H

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace fake {

// Set in a synthetic record's flags to claim its object is brand new.
constexpr uint32_t new_object_flag = 0x10000000;

enum class heap_call { alloc, realloc };

struct heap_counts {
    long live_blocks;
    long allocs;
    long reallocs;
    long frees;
};

heap_counts heap();
// Size in bytes of a live block handed out by the fake heap, 0 if unknown.
size_t block_bytes(void const* block);
// Makes the next calls of that kind fail, `times` of them.
void fail_next(heap_call kind, int times = 1);
void reset_failures();

// The exception the innermost executing catch clause handles.
void begin_catch(uintptr_t object);
void end_catch();
void end_all_catches();

// Thread-exit registrations made so far on this thread.
int exit_registrations();
void run_exit_functions();

zelnor::callsnap::platform::first_chance_handler registered_handler();

} // namespace fake

#endif
