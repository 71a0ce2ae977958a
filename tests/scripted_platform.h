// A scripted platform for driving the throw-capture logic with synthetic
// exception records: the logic tests, the re-entrancy checks and the fuzz
// target. Every call the logic makes into the platform is shown to a probe
// before and after it runs; the probe may fail a heap call or raise a nested
// exception from inside it, as a signal handler could. The heap tracks every
// block, so a table can be checked against it exactly.
#ifndef CALLSNAP_TEST_SCRIPTED_PLATFORM_H
#define CALLSNAP_TEST_SCRIPTED_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/platform.h"

namespace scripted {

// Set in a record's flags to claim its object is brand new.
constexpr uint32_t new_object_flag = 0x10000000;

// A C++ throw record of `object`, as the platform hands it to the handler.
zelnor::callsnap::platform::exception_record cxx_record(uintptr_t object, bool new_object = true);
// Hands a record to the throw interceptor; returns its answer.
long raise(zelnor::callsnap::platform::exception_record record);

enum class call {
    process_heap,
    heap_alloc,
    heap_realloc,
    heap_free,
    handled_exception_object,
    exceptions_in_flight,
    throws_new_object,
    run_at_thread_exit,
};
enum class phase { before, after };

// Returns true, in the before phase of heap_alloc or heap_realloc, to make
// that call fail. Calls the probe makes itself are not shown to it.
using probe_fn = bool (*)(call, phase, void* context);
void set_probe(probe_fn probe, void* context);
// Platform calls made since the start, the probe's own excluded.
long calls_made();

// Heap blocks handed out and not freed.
size_t live_blocks();

// Heap calls the logic made since the start.
struct heap_counts {
    long live_blocks;
    long allocs;
    long reallocs;
    long frees;
};
heap_counts heap();

// Makes the next `times` calls of that kind fail, without a probe.
enum class heap_call { alloc, realloc };
void fail_next(heap_call kind, int times = 1);
void reset_failures();
bool is_live(void const* block);
size_t block_bytes(void const* block);
// Taken straight from the heap, unseen by the probe: for building tables.
void* raw_alloc(size_t bytes);

// The exception that the innermost executing catch clause handles.
void begin_catch(uintptr_t object);
void end_catch();
size_t catch_depth();
void end_all_catches();

// The runtime's count of exceptions in flight on this thread, as the logic
// reads it at a throw: set it to script a throw during unwinding.
void set_in_flight(uint32_t count);
uint32_t in_flight();

int exit_registrations();
void run_exit_functions();

// The handler the logic registered at load, null once removed.
zelnor::callsnap::platform::first_chance_handler registered_handler();

} // namespace scripted

#endif
