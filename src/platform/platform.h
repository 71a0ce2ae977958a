// The narrow seam between the throw-capture logic and the operating system.
// It has the shape of the Windows services the logic was designed against:
// a first-chance handler chain fed with exception records, the record of the
// exception being handled, a process heap, and per-thread exit functions.
// Each platform implements it in one file; tests supply their own.
//
// Only C headers here: the Windows build has no C++ standard library.
#ifndef ZELNOR_CALLSNAP_PLATFORM_H
#define ZELNOR_CALLSNAP_PLATFORM_H

#include <stddef.h>
#include <stdint.h>

#include "platform/config.h"

#if CALLSNAP_PLATFORM_WINDOWS && defined(_M_IX86)
#  define CALLSNAP_HANDLER_CC __stdcall
#else
#  define CALLSNAP_HANDLER_CC
#endif

namespace zelnor {
namespace callsnap {
namespace platform {

constexpr uint32_t exception_maximum_parameters = 15;

// Laid out as the Windows EXCEPTION_RECORD, so that platform can hand its own
// records over unchanged.
struct exception_record {
    uint32_t code;
    uint32_t flags;
    exception_record* chained;
    void* address;
    uint32_t number_parameters;
    uintptr_t information[exception_maximum_parameters];
};

// Laid out as EXCEPTION_POINTERS.
struct exception_pointers {
    exception_record* record;
    void* context;
};

constexpr long continue_search = 0;

using first_chance_handler = long(CALLSNAP_HANDLER_CC*)(exception_pointers*);

// Puts `handler` at the front of the process's first-chance chain. It is then
// called on the raising thread for every exception, before any unwinding.
// Returns a handle for removal, or null on failure.
void* add_first_chance_handler(first_chance_handler handler) noexcept;
void remove_first_chance_handler(void* handle) noexcept;

// The thrown object of the exception that the innermost executing catch
// clause of this thread is handling; 0 when no catch clause is executing.
uintptr_t handled_exception_object() noexcept;

// Exceptions thrown on this thread that no catch clause has received yet
// (unwinding, or being dispatched), the one being dispatched now not counted:
// the runtime's own count, as std::uncaught_exceptions gives it.
uint32_t exceptions_in_flight() noexcept;

// True when the record's object was allocated for this very throw, so no
// other live exception can share its address.
bool throws_new_object(exception_record const& record) noexcept;

// Frames of the C++ runtime itself between the thrower and the handlers,
// which a trace leaves out so that it starts at the thrower whichever
// runtime raised the exception.
uint32_t runtime_frames(exception_record const& record) noexcept;

// The process heap, with the Windows semantics the logic relies on: growth
// through heap_realloc with heap_zero_memory is zero-filled, a failed
// reallocation leaves the old block intact, and freeing null is accepted.
constexpr uint32_t heap_zero_memory = 0x00000008;
void* process_heap() noexcept;
void* heap_alloc(void* heap, uint32_t flags, size_t bytes) noexcept;
void* heap_realloc(void* heap, uint32_t flags, void* block, size_t bytes) noexcept;
void heap_free(void* heap, uint32_t flags, void* block) noexcept;

// Arranges for release(arg) to run once on this thread when it ends, or on
// the unloading thread when the library is unloaded. Called at most once per
// thread, on its first recorded throw.
void run_at_thread_exit(void (*release)(void*), void* arg) noexcept;

} // namespace platform
} // namespace callsnap
} // namespace zelnor

#endif
