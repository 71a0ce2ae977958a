// What a throw and its catch cost with the throw-capture library, against the
// same program without it. One program, linked to nothing of callsnap, so
// that every run has the same code at the same addresses; scripts/bench runs
// it three ways and puts the ratios side by side:
// - none: as built;
// - loaded: the library preloaded after libstdc++, so it is mapped (with its
//   walking backend) but the runtime's own __cxa_throw comes first;
// - hooked: the library preloaded ahead of libstdc++, switch off and on.
// The program finds out which way it runs by asking where __cxa_throw is.
// scripts/bench also runs it with the origin library preloaded, alone
// (case origin) and behind the hooking throw capture (case both), and with
// the exception profile preloaded alone (case profile: every throw counted
// by its trace).
//
// Near: the catch is in the frame just above the throw, on top of a recursion
// of the given depth. Far: the catch is at the bottom of the recursion, so the
// exception unwinds through every level of it.
#include <dlfcn.h>
#include <malloc.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "onthrow/trace_table.h"

namespace {

#define BENCH_NOINLINE __attribute__((noinline))
// Keeps a call a call, so every level of the recursion stays a frame.
#define BENCH_KEEP_FRAME() __asm__ __volatile__("" ::: "memory")

struct bench_error {
    int level;
};

// Opaque to the optimiser: otherwise it learns that this never returns and
// takes the recursion below for an endless one.
__attribute__((noipa)) void throw_error(int level)
{
    throw bench_error{level};
}

// --- Near ---------------------------------------------------------------------

BENCH_NOINLINE int catch_near_in_loop(benchmark::State& state)
{
    int caught = 0;
    for (auto _ : state) {
        try {
            throw_error(1);
        } catch (bench_error const& e) {
            caught += e.level;
        }
    }
    return caught;
}

// `levels` frames of this function, with the measuring loop on top.
BENCH_NOINLINE int descend_then_catch_near(int levels, benchmark::State& state)
{
    int const caught = levels <= 1 ? catch_near_in_loop(state) : descend_then_catch_near(levels - 1, state);
    BENCH_KEEP_FRAME();
    return caught;
}

// --- Far ----------------------------------------------------------------------

// `levels` frames of this function, the last one throwing.
BENCH_NOINLINE int descend_then_throw(int levels)
{
    if (levels <= 1) {
        throw_error(levels);
        return 0;
    }
    int const r = descend_then_throw(levels - 1);
    BENCH_KEEP_FRAME();
    return r + 1;
}

BENCH_NOINLINE int catch_far_in_loop(benchmark::State& state, int levels)
{
    int caught = 0;
    for (auto _ : state) {
        try {
            caught += descend_then_throw(levels);
        } catch (bench_error const& e) {
            caught += e.level;
        }
    }
    return caught;
}

// --- How the program runs ------------------------------------------------------

using query_fn = void const* const* (*)();
using switch_fn = unsigned char* (*)();

struct library {
    query_fn current_trace = nullptr;
    switch_fn capture_switch = nullptr;
    bool hooked = false; // its __cxa_throw is the one the program calls
};
library onthrow;
// The origin library's query when it is preloaded.
query_fn origin_trace = nullptr;

void find_library()
{
    onthrow.current_trace = reinterpret_cast<query_fn>(
        dlsym(RTLD_DEFAULT, "zelnor_callsnap_impl_current_exception_callsnap"));
    onthrow.capture_switch = reinterpret_cast<switch_fn>(
        dlsym(RTLD_DEFAULT, "zelnor_callsnap_impl_ref_capture_callsnaps_at_throw"));
    Dl_info throw_info{}, query_info{};
    onthrow.hooked = onthrow.current_trace != nullptr
        // The version the program's own calls bind to, which the hooking
        // libraries define without making it the default.
        && dladdr(dlvsym(RTLD_DEFAULT, "__cxa_throw", "CXXABI_1.3"), &throw_info) != 0
        && dladdr(reinterpret_cast<void*>(onthrow.current_trace), &query_info) != 0
        && throw_info.dli_fbase == query_info.dli_fbase;
    origin_trace = reinterpret_cast<query_fn>(dlsym(RTLD_DEFAULT, "zelnor_callsnap_origin_of_current_exception"));
}

// -1 leaves the switch alone (a library that does not hook); without the
// library there is no switch.
void set_capture(int capture)
{
    if (capture >= 0 && onthrow.capture_switch != nullptr)
        *onthrow.capture_switch() = static_cast<unsigned char>(capture);
}

void bench_near(benchmark::State& state, int capture)
{
    set_capture(capture);
    benchmark::DoNotOptimize(descend_then_catch_near(static_cast<int>(state.range(0)), state));
    set_capture(1);
}

void bench_far(benchmark::State& state, int capture)
{
    set_capture(capture);
    benchmark::DoNotOptimize(catch_far_in_loop(state, static_cast<int>(state.range(0))));
    set_capture(1);
}

struct bench_case {
    char const* name;
    int capture;
};

// --- Checks and memory (hooked runs only) ----------------------------------------

// Frames in the trace answered inside the handler of a far throw, or -1 when
// the answer is null.
long frames_recorded(query_fn query, int levels, int capture)
{
    set_capture(capture);
    long frames = -1;
    try {
        descend_then_throw(levels);
    } catch (bench_error const&) {
        if (void const* const* trace = query())
            for (frames = 0; trace[frames] != nullptr; ++frames) {}
    }
    set_capture(1);
    return frames;
}

long heap_in_use()
{
    return static_cast<long>(mallinfo2().uordblks);
}

// Throws `levels` exceptions, each from the handler of the one before, and
// answers the heap in use inside the innermost handler, less `base`.
BENCH_NOINLINE long heap_in_nested_handlers(int level, int levels, long base)
{
    try {
        throw_error(level);
    } catch (bench_error const&) {
        if (level == levels)
            return heap_in_use() - base;
        return heap_in_nested_handlers(level + 1, levels, base);
    }
    return 0;
}

// What malloc takes for a request: 8 bytes of size field, 16-byte multiples.
long malloc_chunk(long bytes)
{
    long const chunk = (bytes + 8 + 15) / 16 * 16;
    return chunk < 32 ? 32 : chunk;
}

// The Linux heap layer puts a 16-byte size header in front of every block.
constexpr long heap_header_bytes = 16;

long table_heap_bytes(long entries)
{
    using zelnor::callsnap::onthrow::frame_buffer_bytes;
    using zelnor::callsnap::onthrow::throw_trace_entry;
    long const array = static_cast<long>(sizeof(throw_trace_entry)) * entries;
    return malloc_chunk(heap_header_bytes + array)
        + entries * malloc_chunk(heap_header_bytes + static_cast<long>(frame_buffer_bytes));
}

void throw_without_capture()
{
    set_capture(0);
    heap_in_nested_handlers(1, 4, 0);
    set_capture(1);
}

// Measured in a fresh thread. A first round with the switch off sets up the
// thread's heap and leaves the exception objects' blocks in its cache, so
// that the deltas hold the table alone. A thread before it leaves behind
// what the runtime keeps for a finished thread, so that the figure after the
// end holds only what the table did not give back.
void print_table_memory()
{
    std::thread(throw_without_capture).join();
    long nested_one = 0;
    long nested_four = 0;
    long const before_thread = heap_in_use();
    std::thread([&] {
        throw_without_capture();
        long const base = heap_in_use();
        nested_one = heap_in_nested_handlers(1, 1, base);
        nested_four = heap_in_nested_handlers(1, 4, base);
    }).join();
    long const after_thread = heap_in_use() - before_thread;

    using zelnor::callsnap::onthrow::frame_buffer_bytes;
    using zelnor::callsnap::onthrow::throw_trace_entry;
    printf("Table memory per thread (entries of %zu bytes, buffers of %zu bytes):\n",
           sizeof(throw_trace_entry), frame_buffer_bytes);
    long const measured[] = {nested_one, nested_four};
    long const nesting[] = {1, 4};
    for (int i = 0; i < 2; ++i) {
        long const payload = nesting[i] * static_cast<long>(sizeof(throw_trace_entry) + frame_buffer_bytes);
        printf("  nesting %ld: %6ld bytes requested, %6ld on the heap computed, %6ld measured (mallinfo2)\n",
               nesting[i], payload, table_heap_bytes(nesting[i]), measured[i]);
    }
    printf("  (measured also counts the array's earlier blocks, which realloc left in the\n"
           "   thread's malloc cache as the array grew)\n");
    printf("  heap in use once the thread has ended, against before it: %+ld bytes\n\n", after_thread);
}

} // namespace

int main(int argc, char** argv)
{
    find_library();
    std::vector<bench_case> cases;
    if (dlsym(RTLD_DEFAULT, "zelnor_callsnap_profile_snapshot") != nullptr) {
        cases.push_back({"profile", -1});
    } else if (origin_trace != nullptr) {
        long const frames = frames_recorded(origin_trace, 200, 1);
        printf("Origin check: a throw at depth 200 has an origin of %ld frames\n\n", frames);
        if (frames < 200)
            return 1;
        cases.push_back({onthrow.hooked ? "both" : "origin", onthrow.hooked ? 1 : -1});
    } else if (onthrow.hooked) {
        long const on = frames_recorded(onthrow.current_trace, 200, 1);
        long const off = frames_recorded(onthrow.current_trace, 200, 0);
        printf("Capture check: a throw at depth 200 records %ld frames with the switch on; "
               "with it off the answer is %s\n", on, off < 0 ? "null" : "NOT null");
        if (on < 200 || off >= 0)
            return 1;
        print_table_memory();
        cases.push_back({"off", 0});
        cases.push_back({"on", 1});
    } else {
        cases.push_back({onthrow.current_trace != nullptr ? "loaded" : "none", -1});
    }

    for (bench_case const& c : cases) {
        std::string const prefix = c.name;
        auto* near = benchmark::RegisterBenchmark((prefix + "/near").c_str(), bench_near, c.capture);
        auto* far = benchmark::RegisterBenchmark((prefix + "/far").c_str(), bench_far, c.capture);
        for (int depth : {10, 50, 200}) {
            near->Arg(depth);
            far->Arg(depth);
        }
    }

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
