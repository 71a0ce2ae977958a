// Helpers shared by the Windows check programs: throwing, reading traces,
// counting heap blocks, scripted threads and structured exceptions.
#ifndef CALLSNAP_TESTS_WINDOWS_SUPPORT_H
#define CALLSNAP_TESTS_WINDOWS_SUPPORT_H

#include <stddef.h>
#include <stdint.h>

#include "platform/windows/win32.h"

#define TEST_NOINLINE __declspec(noinline)

#if defined(__clang__)
#  define RETURN_ADDRESS() __builtin_return_address(0)
#else
#  include <intrin.h>
#  define RETURN_ADDRESS() _ReturnAddress()
#endif

struct boom {
    int id;
};

// Throws boom{id} from a frame of its own.
void throw_boom(int id);

using trace = void const* const*;
using query_fn = trace (*)();
using switch_fn = unsigned char* (*)();

// The exported entry points, however the program reached them.
struct onthrow_api {
    query_fn query;
    switch_fn capture_switch;
};

// The frames before the terminating null.
size_t trace_length(trace frames);
// True when `address` lies in the code of the function starting at `function`.
bool function_contains(void const* function, void const* address);
bool trace_contains(trace frames, void const* function);

// Busy blocks of the process heap.
long heap_busy_blocks();

// Throws `depth` nested boom exceptions on this thread, each inside the catch
// clause of the previous one. Returns whether the innermost catch clause got
// a trace from the query.
bool nested_throws(onthrow_api const& api, int depth);

// A thread that runs its steps one at a time: each `advance` runs the next
// step and waits until it is done; `finish` lets the thread end and waits for
// it. Between two calls the thread is parked and the caller may measure.
struct scripted_thread {
    using step = void (*)(void* arg);
    step const* steps;
    int step_count;
    void* arg;
    HANDLE thread;
    HANDLE resume;
    HANDLE parked;
    int next;
};

bool start(scripted_thread& t);
bool advance(scripted_thread& t);
// True when the thread ran its remaining steps and ended in time, with exit
// code 0.
bool finish(scripted_thread& t);

// Structured exceptions that are no C++ throw, each caught by __except.
bool raise_caught(DWORD code, DWORD count, ULONG_PTR const* arguments);
bool access_violation_caught();

// Whether this process runs under Wine rather than Windows.
bool running_on_wine();

// Points the import slot of `function` from `dll` in `module` at
// `replacement`. Returns what the slot held, or null when the module has no
// such import (nothing is changed then).
void* swap_import(HMODULE module, char const* dll, char const* function, void* replacement);

// Whether `address` lies in the live part of this thread's stack.
bool on_this_stack(void const* address);

// Writes the frames of a trace to the console, for notes.
void print_trace(trace frames);

#endif
