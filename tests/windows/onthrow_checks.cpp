// The walking backend and the throw capture of one configuration, linked by
// their import libraries as a client links them, checked with real C++
// throws of the MSVC ABI.
#include "check.h"
#include "support.h"

#include "platform/config.h"
#include "zelnor/callsnap/frames.h"
#include "zelnor/callsnap/onthrow.h"

using zelnor::callsnap::detail::this_thread_frames;

namespace {

onthrow_api const api = {zelnor_callsnap_impl_current_exception_callsnap,
                         zelnor_callsnap_impl_ref_capture_callsnaps_at_throw};

void const* collect_code()
{
    return reinterpret_cast<void const*>(&this_thread_frames::collect);
}

// --- Walking backend --------------------------------------------------------

// A chain of calls whose return addresses are known exactly: the walk must
// give each of them in order, nothing lost or doubled between them.
void const* chain_returns[3];

TEST_NOINLINE size_t chain_collect(void const** out, size_t max, size_t skip)
{
    chain_returns[0] = RETURN_ADDRESS();
    size_t const n = this_thread_frames::collect(out, max, skip);
    CALLSNAP_NO_TAIL_CALL();
    return n;
}

TEST_NOINLINE size_t chain_middle(void const** out, size_t max, size_t skip)
{
    chain_returns[1] = RETURN_ADDRESS();
    size_t const n = chain_collect(out, max, skip);
    CALLSNAP_NO_TAIL_CALL();
    return n;
}

TEST_NOINLINE size_t chain_outer(void const** out, size_t max, size_t skip)
{
    chain_returns[2] = RETURN_ADDRESS();
    size_t const n = chain_middle(out, max, skip);
    CALLSNAP_NO_TAIL_CALL();
    return n;
}

// collect passes skip to RtlCaptureStackBackTrace unchanged. On Windows its
// first frame with skip 0 is the return into collect, then into collect's
// caller: chain_returns[0] comes third. 32-bit Wine 8 begins one frame
// further out, at the return into collect's caller.
size_t first_chain_frame(size_t skip)
{
    bool const one_further = sizeof(void*) == 4 && running_on_wine();
    return (one_further ? 1 : 2) - skip;
}

void check_collect()
{
    check_group("collect");
    void const* frames[16];
    void const* const marker = &frames;
    for (auto& f : frames)
        f = marker;

    CHECK(this_thread_frames::collect(frames, 0, 0) == 0);
    CHECK(frames[0] == marker);

    for (size_t skip = 0; skip < 2; ++skip) {
        size_t const n = chain_outer(frames, 16, skip);
        size_t const first = first_chain_frame(skip);
        CHECK(n > first + 3 && n <= 16);
        CHECK(frames[first] == chain_returns[0]);
        CHECK(frames[first + 1] == chain_returns[1]);
        CHECK(frames[first + 2] == chain_returns[2]);
        if (first == 2)
            CHECK(function_contains(collect_code(), frames[0]));
        if (frames[first] != chain_returns[0]) {
            out_text("note: skip ");
            out_unsigned(skip);
            out_text(" gave\n");
            frames[n < 16 ? n : 15] = nullptr;
            print_trace(frames);
        }
    }
    out_text(first_chain_frame(0) == 2 ? "note: skip 0 starts inside collect\n"
                                       : "note: skip 0 starts in collect's caller\n");

    for (auto& f : frames)
        f = marker;
    CHECK(chain_outer(frames, 2, 0) == 2);
    CHECK(frames[2] == marker);
    frames[0] = marker;
    CHECK(this_thread_frames::collect(frames, 8, 10000) == 0);
    CHECK(frames[0] == marker);

    CHECK(zelnor::callsnap::detail::dump(static_cast<char const*>(nullptr), nullptr, 0) == 0);
    CHECK(zelnor::callsnap::detail::dump(static_cast<void*>(nullptr), frames, 2) == 0);
}

// --- The platform's record of a C++ throw ---------------------------------

extern "C" void** __cdecl __current_exception();

struct seen_record {
    DWORD code;
    DWORD parameters;
    ULONG_PTR magic;
    ULONG_PTR object;
};
seen_record last_cxx_record;

LONG CALLBACK watch_cxx_records(EXCEPTION_POINTERS* pointers)
{
    EXCEPTION_RECORD const& r = *pointers->ExceptionRecord;
    if (r.ExceptionCode == 0xE06D7363 && r.NumberParameters >= 2)
        last_cxx_record = {r.ExceptionCode, r.NumberParameters, r.ExceptionInformation[0], r.ExceptionInformation[1]};
    return EXCEPTION_CONTINUE_SEARCH;
}

// What the capture relies on: a throw raises 0xE06D7363 with 3 parameters
// (4 on x86-64, the last being the image base), the magic number first and
// the thrown object second; inside the catch clause the runtime's current
// exception is that record, the inner one in a nested catch, and null
// outside any catch clause.
void check_throw_record()
{
    check_group("throw record");
    void* const watch = AddVectoredExceptionHandler(1, watch_cxx_records);
    CHECK(*__current_exception() == nullptr);
    try {
        throw_boom(9);
    } catch (boom const& outer) {
        CHECK(last_cxx_record.parameters == (sizeof(void*) == 8 ? 4u : 3u));
        CHECK(last_cxx_record.magic == 0x19930520);
        CHECK(last_cxx_record.object == reinterpret_cast<ULONG_PTR>(&outer));
        auto const* const handled = static_cast<EXCEPTION_RECORD const*>(*__current_exception());
        CHECK(handled != nullptr && handled->ExceptionInformation[1] == reinterpret_cast<ULONG_PTR>(&outer));
        try {
            throw_boom(10);
        } catch (boom const& inner) {
            auto const* const nested = static_cast<EXCEPTION_RECORD const*>(*__current_exception());
            CHECK(nested != nullptr && nested->ExceptionInformation[1] == reinterpret_cast<ULONG_PTR>(&inner));
        }
        CHECK(*__current_exception() == handled);
    }
    CHECK(*__current_exception() == nullptr);
    RemoveVectoredExceptionHandler(watch);
}

// --- Throw capture on one thread -------------------------------------------

void check_fresh_thread()
{
    check_group("fresh thread");
    CHECK(api.query() == nullptr);
    CHECK(*api.capture_switch() == 1);
}

void check_trace_of_throw()
{
    check_group("trace of a throw");
    trace seen = nullptr;
    try {
        throw_boom(1);
    } catch (boom const& b) {
        CHECK(b.id == 1);
        seen = api.query();
        if (CHECK(seen != nullptr)) {
            CHECK(trace_length(seen) >= 2);
            CHECK(trace_contains(seen, reinterpret_cast<void const*>(&throw_boom)));
            CHECK(trace_contains(seen, reinterpret_cast<void const*>(&check_trace_of_throw)));
        }
    }
    CHECK(api.query() == nullptr); // outside any catch clause
}

void check_nested_throws()
{
    check_group("nested throws");
    try {
        throw_boom(1);
    } catch (boom const&) {
        trace const outer = api.query();
        CHECK(outer != nullptr);
        try {
            throw_boom(2);
        } catch (boom const& b) {
            CHECK(b.id == 2);
            trace const inner = api.query();
            CHECK(inner != nullptr && inner != outer);
        }
        CHECK(api.query() == outer);
    }
}

// A destructor that throws and catches while another exception unwinds
// through it: the unwinding one is in flight, not handled, and keeps its
// trace for its own catch clause.
struct catching_guard {
    trace* inner;
    ~catching_guard()
    {
        try {
            throw_boom(5);
        } catch (boom const&) {
            *inner = api.query();
        }
    }
};

TEST_NOINLINE void throw_through_guard(trace* inner)
{
    catching_guard const guard{inner};
    throw_boom(4);
}

void check_destructor_during_unwinding()
{
    check_group("destructor that catches during unwinding");
    trace inner = nullptr;
    try {
        throw_through_guard(&inner);
    } catch (boom const& b) {
        CHECK(b.id == 4);
        trace const outer = api.query();
        if (CHECK(outer != nullptr))
            CHECK(trace_contains(outer, reinterpret_cast<void const*>(&throw_through_guard)));
        CHECK(inner != nullptr && inner != outer);
    }
}

TEST_NOINLINE void rethrow_handled(trace* first, void const** copy, size_t slots)
{
    try {
        throw_boom(3);
    } catch (boom const&) {
        *first = api.query();
        if (*first != nullptr) {
            size_t i = 0;
            for (; i + 1 < slots && (*first)[i] != nullptr; ++i)
                copy[i] = (*first)[i];
            copy[i] = nullptr;
        }
        throw;
    }
}

void check_rethrow()
{
    check_group("rethrow");
    trace first = nullptr;
    void const* copy[64];
    try {
        rethrow_handled(&first, copy, 64);
    } catch (boom const& b) {
        CHECK(b.id == 3);
        trace const again = api.query();
        CHECK(first != nullptr && again == first);
        if (again != nullptr) {
            bool same = true;
            for (size_t i = 0; copy[i] != nullptr || again[i] != nullptr; ++i)
                same = same && copy[i] == again[i];
            CHECK(same); // the rethrow wrote nothing over the first trace
        }
    }
}

void check_capture_switch()
{
    check_group("capture switch");
    unsigned char& capture = *api.capture_switch();
    capture = 0;
    try {
        throw_boom(4);
    } catch (boom const&) {
        CHECK(api.query() == nullptr);
    }
    capture = 1;
    try {
        throw_boom(5);
    } catch (boom const&) {
        trace const recorded = api.query();
        CHECK(recorded != nullptr);
        capture = 0;
        CHECK(api.query() == recorded); // earlier entries still answer
        try {
            throw_boom(6);
        } catch (boom const&) {
            CHECK(api.query() == nullptr);
        }
        CHECK(api.query() == recorded);
        capture = 1;
        try {
            throw_boom(7);
        } catch (boom const&) {
            trace const later = api.query();
            CHECK(later != nullptr && later != recorded);
        }
    }
    CHECK(capture == 1);
}

// Inside the catch clause of a recorded throw, structured exceptions that are
// no C++ throw (and records that only look like one) must leave the table as
// it is: no block allocated or freed, the same trace answering.
void check_other_exceptions()
{
    check_group("other exceptions");
    try {
        throw_boom(8);
    } catch (boom const&) {
        trace const recorded = api.query();
        CHECK(recorded != nullptr);
        long const blocks = heap_busy_blocks();
        static int object;
        ULONG_PTR const wrong_magic[3] = {0x19930521, reinterpret_cast<ULONG_PTR>(&object), 0};
        ULONG_PTR const too_few[2] = {0x19930520, reinterpret_cast<ULONG_PTR>(&object)};
        ULONG_PTR const too_many[5] = {0x19930520, reinterpret_cast<ULONG_PTR>(&object), 0, 0, 0};
        CHECK(raise_caught(0xE0000001, 0, nullptr));
        CHECK(raise_caught(0xE06D7363, 3, wrong_magic));
        CHECK(raise_caught(0xE06D7363, 2, too_few));
        CHECK(raise_caught(0xE06D7363, 5, too_many));
        CHECK(access_violation_caught());
        CHECK(heap_busy_blocks() == blocks);
        CHECK(api.query() == recorded);
    }
}

// The runtime's own per-thread data comes into being at a thread's first
// throw; a thread runs this first so that heap counts see only the library.
void warm_up_runtime(void*)
{
    unsigned char& capture = *api.capture_switch();
    capture = 0;
    nested_throws(api, 1);
    capture = 1;
}

// --- The throw capture's heap, failing on demand ---------------------------------
// Its HeapAlloc and HeapReAlloc are reached through its import table; the
// checks point those slots here, so only its own calls fail.

using heap_alloc_fn = LPVOID(WINAPI*)(HANDLE, DWORD, SIZE_T);
using heap_realloc_fn = LPVOID(WINAPI*)(HANDLE, DWORD, LPVOID, SIZE_T);

struct heap_faults {
    heap_alloc_fn alloc;
    heap_realloc_fn realloc;
    int allocs_to_fail;
    int reallocs_to_fail;
};
heap_faults faults;

LPVOID WINAPI failing_alloc(HANDLE heap, DWORD flags, SIZE_T bytes)
{
    if (faults.allocs_to_fail > 0) {
        --faults.allocs_to_fail;
        return nullptr;
    }
    return faults.alloc(heap, flags, bytes);
}

LPVOID WINAPI failing_realloc(HANDLE heap, DWORD flags, LPVOID block, SIZE_T bytes)
{
    if (faults.reallocs_to_fail > 0) {
        --faults.reallocs_to_fail;
        return nullptr;
    }
    return faults.realloc(heap, flags, block, bytes);
}

bool install_heap_faults()
{
    HMODULE const onthrow = GetModuleHandleA(ONTHROW_DLL);
    faults.alloc = reinterpret_cast<heap_alloc_fn>(
        swap_import(onthrow, "kernel32.dll", "HeapAlloc", reinterpret_cast<void*>(&failing_alloc)));
    faults.realloc = reinterpret_cast<heap_realloc_fn>(
        swap_import(onthrow, "kernel32.dll", "HeapReAlloc", reinterpret_cast<void*>(&failing_realloc)));
    return faults.alloc != nullptr && faults.realloc != nullptr;
}

// Failed heap calls cost the throw its entry and nothing else: the query
// answers null for it, the surviving entries answer as before, no block is
// lost, and a later throw records again.
void check_heap_failures()
{
    check_group("heap failures");
    try {
        throw_boom(50);
    } catch (boom const&) {
        trace const outer = api.query();
        CHECK(outer != nullptr);

        // The array cannot grow.
        long blocks = heap_busy_blocks();
        faults.reallocs_to_fail = 1;
        try {
            throw_boom(51);
        } catch (boom const&) {
            CHECK(api.query() == nullptr);
        }
        CHECK(faults.reallocs_to_fail == 0);
        CHECK(heap_busy_blocks() == blocks);
        CHECK(api.query() == outer);

        // The array grows but the frame buffer cannot be had: the entry
        // exists without one. The next throw into that slot allocates again.
        faults.allocs_to_fail = 1;
        try {
            throw_boom(52);
        } catch (boom const&) {
            CHECK(api.query() == nullptr);
        }
        CHECK(faults.allocs_to_fail == 0);
        CHECK(api.query() == outer);
        try {
            throw_boom(53);
        } catch (boom const&) {
            trace const later = api.query();
            CHECK(later != nullptr && trace_contains(later, reinterpret_cast<void const*>(&throw_boom)));
        }

        // A reallocation that does not grow fails: the entries above the
        // handled one go, with their buffers.
        try {
            throw_boom(54);
        } catch (boom const&) {
            try {
                throw_boom(55);
            } catch (boom const&) {
            }
        }
        blocks = heap_busy_blocks();
        faults.reallocs_to_fail = 1;
        try {
            throw_boom(56);
        } catch (boom const&) {
            CHECK(api.query() == nullptr);
        }
        CHECK(heap_busy_blocks() - blocks == -2);
        CHECK(api.query() == outer);
        try {
            throw_boom(57);
        } catch (boom const&) {
            CHECK(api.query() != nullptr);
        }
    }
}

// The first throw on a thread cannot get its array: nothing is recorded and
// nothing is held; the next throw records.
struct first_throw_probe {
    bool recorded_without_heap;
    bool recorded_after;
    long held;
};

void first_throw_without_heap(void* arg)
{
    first_throw_probe& p = *static_cast<first_throw_probe*>(arg);
    long const before = heap_busy_blocks();
    faults.allocs_to_fail = 1;
    p.recorded_without_heap = nested_throws(api, 1);
    p.held = heap_busy_blocks() - before;
    p.recorded_after = nested_throws(api, 1);
}

void check_first_throw_without_heap()
{
    check_group("heap failures, first throw of a thread");
    first_throw_probe probe = {true, false, -1};
    scripted_thread::step const steps[] = {warm_up_runtime, first_throw_without_heap};
    scripted_thread t = {steps, 2, &probe, nullptr, nullptr, nullptr, 0};
    CHECK(start(t));
    CHECK(finish(t));
    CHECK(faults.allocs_to_fail == 0);
    CHECK(!probe.recorded_without_heap);
    CHECK(probe.held == 0);
    CHECK(probe.recorded_after);
}

// --- A new object at a dead exception's address ------------------------------

// Throws from the same depth on every call, so each object lands at the same
// place in throw_boom's frame. Returns the object's address; `seen` gets what
// the query answered in the catch clause.
TEST_NOINLINE uintptr_t throw_and_query(int id, trace* seen)
{
    try {
        throw_boom(id);
    } catch (boom const& b) {
        *seen = api.query();
        return reinterpret_cast<uintptr_t>(&b);
    }
    return 0;
}

// A throw by value that is not recorded must not be answered with the trace
// of the dead exception whose object had the same address.
void check_dead_exception()
{
    check_group("dead exception at the same address");
    unsigned char& capture = *api.capture_switch();
    struct kase {
        char const* what;
        unsigned char capture;
        int reallocs_to_fail;
    };
    kase const cases[] = {
        {"switch off", 0, 0},
        {"switch on, recording failed", 1, 1},
    };
    for (kase const& c : cases) {
        trace first = nullptr;
        trace again = nullptr;
        uintptr_t const a = throw_and_query(60, &first);
        capture = c.capture;
        faults.reallocs_to_fail = c.reallocs_to_fail;
        uintptr_t const b = throw_and_query(61, &again);
        capture = 1;
        CHECK(faults.reallocs_to_fail == 0);
        CHECK(first != nullptr);
        if (!CHECK(b == a))
            out_text("note: the address was not reused; the case is not exercised\n");
        if (!CHECK(again == nullptr)) {
            out_text("note: answered a dead exception's trace: ");
            out_text(c.what);
            out_text("\n");
        }
    }

    // Inside the catch clause of a live recorded exception, only the dead
    // entry goes.
    try {
        throw_boom(62);
    } catch (boom const&) {
        trace const live = api.query();
        trace first = nullptr;
        trace again = nullptr;
        uintptr_t const a = throw_and_query(63, &first);
        capture = 0;
        uintptr_t const b = throw_and_query(64, &again);
        capture = 1;
        CHECK(live != nullptr && first != nullptr && first != live);
        CHECK(b == a);
        CHECK(again == nullptr);
        CHECK(api.query() == live);
    }
}

// --- Stored exceptions ---------------------------------------------------------

// std::exception_ptr as the C++ library (msvcp140) keeps it: two pointers,
// handled through the functions it exports for the purpose. Wine's import
// library leaves out decorated names, so they are looked up at run time.
struct stored_exception {
    void* record;
    void* references;
};

struct stored_exception_api {
    void(__cdecl* create)(stored_exception*);
    void(__cdecl* destroy)(stored_exception*);
    void(__cdecl* capture_current)(stored_exception*);
    void(__cdecl* rethrow)(stored_exception const*);
};

template <typename F>
void look_up(HMODULE module, char const* name, F& function)
{
    function = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

bool load_stored_exception_api(stored_exception_api& f)
{
    HMODULE const library = LoadLibraryA("msvcp140.dll");
    if (library == nullptr)
        return false;
#if defined(_M_IX86)
    look_up(library, "?__ExceptionPtrCreate@@YAXPAX@Z", f.create);
    look_up(library, "?__ExceptionPtrDestroy@@YAXPAX@Z", f.destroy);
    look_up(library, "?__ExceptionPtrCurrentException@@YAXPAX@Z", f.capture_current);
    look_up(library, "?__ExceptionPtrRethrow@@YAXPBX@Z", f.rethrow);
#else
    look_up(library, "?__ExceptionPtrCreate@@YAXPEAX@Z", f.create);
    look_up(library, "?__ExceptionPtrDestroy@@YAXPEAX@Z", f.destroy);
    look_up(library, "?__ExceptionPtrCurrentException@@YAXPEAX@Z", f.capture_current);
    look_up(library, "?__ExceptionPtrRethrow@@YAXPEBX@Z", f.rethrow);
#endif
    return f.create != nullptr && f.destroy != nullptr && f.capture_current != nullptr && f.rethrow != nullptr;
}

// A stored exception raised again is the same object on the heap each time,
// not a new one: the entry made at its first raise keeps answering for it.
void check_stored_exception()
{
    check_group("stored exception rethrown");
    stored_exception_api f = {};
    if (!CHECK(load_stored_exception_api(f)))
        return;
    stored_exception stored;
    f.create(&stored);
    try {
        throw_boom(70);
    } catch (boom const&) {
        f.capture_current(&stored);
    }
    void const* object = nullptr;
    trace first = nullptr;
    try {
        f.rethrow(&stored);
    } catch (boom const& b) {
        object = &b;
        first = api.query();
        CHECK(b.id == 70);
        CHECK(!on_this_stack(&b));
        CHECK(first != nullptr); // raised outside any catch clause: recorded
        try {
            f.rethrow(&stored); // the object being handled: not recorded again
        } catch (boom const& again) {
            CHECK(&again == object);
            CHECK(api.query() == first);
        }
    }
    unsigned char& capture = *api.capture_switch();
    capture = 0;
    try {
        f.rethrow(&stored);
    } catch (boom const& b) {
        CHECK(&b == object);
        CHECK(api.query() == first);
    }
    capture = 1;
    f.destroy(&stored);
}

// --- Threads ------------------------------------------------------------------

struct switch_probe {
    unsigned char* address;
    unsigned char value;
    bool recorded;
};

void probe_switch(void* arg)
{
    switch_probe& p = *static_cast<switch_probe*>(arg);
    p.address = api.capture_switch();
    p.value = *p.address;
    p.recorded = nested_throws(api, 1);
}

void check_switch_per_thread()
{
    check_group("switch per thread");
    unsigned char& mine = *api.capture_switch();
    mine = 0;
    switch_probe probe = {};
    scripted_thread::step const steps[] = {probe_switch};
    scripted_thread t = {steps, 1, &probe, nullptr, nullptr, nullptr, 0};
    CHECK(start(t));
    CHECK(finish(t));
    CHECK(probe.address != nullptr && probe.address != &mine);
    CHECK(probe.value == 1);
    CHECK(probe.recorded);
    mine = 1;
}

// Heap effect of a thread that throws `depth` nested exceptions with the
// switch on or off: blocks it holds while parked after the throws, and blocks
// left behind once it has ended.
struct thread_plan {
    bool capture;
    int depth;
    bool recorded;
};

void planned_throws(void* arg)
{
    thread_plan& plan = *static_cast<thread_plan*>(arg);
    *api.capture_switch() = plan.capture ? 1 : 0;
    plan.recorded = nested_throws(api, plan.depth);
}

struct heap_effect {
    long held;
    long left;
    bool ran;
};

heap_effect measure_thread(thread_plan& plan)
{
    heap_effect effect = {0, 0, false};
    scripted_thread::step const steps[] = {warm_up_runtime, planned_throws};
    scripted_thread t = {steps, 2, &plan, nullptr, nullptr, nullptr, 0};
    long const before = heap_busy_blocks();
    if (!start(t) || !advance(t))
        return effect;
    long const warm = heap_busy_blocks();
    if (!advance(t))
        return effect;
    effect.held = heap_busy_blocks() - warm;
    effect.ran = finish(t);
    effect.left = heap_busy_blocks() - before;
    return effect;
}

void check_thread_exit_release()
{
    check_group("thread exit release");
    thread_plan quiet = {false, 3, false};
    thread_plan loud = {true, 3, false};
    heap_effect const control = measure_thread(quiet);
    heap_effect const subject = measure_thread(loud);
    CHECK(control.ran && subject.ran);
    CHECK(!quiet.recorded);
    CHECK(loud.recorded);
    // Three nested throws: the array and three frame buffers.
    CHECK(subject.held - control.held == 4);
    // All of them released when the thread ended.
    CHECK(subject.left == control.left);
    if (subject.held - control.held != 4 || subject.left != control.left) {
        out_text("note: held ");
        out_signed((subject.held));
        out_text(" vs ");
        out_signed((control.held));
        out_text(", left ");
        out_signed((subject.left));
        out_text(" vs ");
        out_signed((control.left));
        out_text("\n");
    }
}

// --- Both configurations -----------------------------------------------------

bool same_frames(trace a, trace b)
{
    if (a == nullptr || b == nullptr)
        return false;
    size_t i = 0;
    while (a[i] != nullptr && a[i] == b[i])
        ++i;
    return i > 0 && a[i] == nullptr && b[i] == nullptr;
}

// The other configuration's throw capture, loaded beside this one, records
// the same throws; its traces must be the same, frame for frame.
void check_other_configuration()
{
    check_group("same trace in both configurations");
    HMODULE const other = LoadLibraryA(OTHER_ONTHROW_DLL);
    if (!CHECK(other != nullptr))
        return;
    auto const other_query = reinterpret_cast<query_fn>(
        reinterpret_cast<void*>(GetProcAddress(other, "zelnor_callsnap_impl_current_exception_callsnap")));
    if (CHECK(other_query != nullptr)) {
        try {
            throw_boom(80);
        } catch (boom const&) {
            trace const mine = api.query();
            trace const theirs = other_query();
            if (!CHECK(same_frames(mine, theirs)) && mine != nullptr && theirs != nullptr) {
                out_text("note: this configuration\n");
                print_trace(mine);
                out_text("note: the other one\n");
                print_trace(theirs);
            }
            try {
                throw_boom(81);
            } catch (boom const&) {
                CHECK(same_frames(api.query(), other_query()));
            }
        }
    }
    CHECK(FreeLibrary(other));
}

} // namespace

int main()
{
    check_fresh_thread();
    check_collect();
    check_throw_record();
    check_trace_of_throw();
    check_nested_throws();
    check_destructor_during_unwinding();
    check_rethrow();
    check_capture_switch();
    check_other_exceptions();
    if (CHECK(install_heap_faults())) {
        check_heap_failures();
        check_first_throw_without_heap();
        check_dead_exception();
    }
    check_stored_exception();
    check_switch_per_thread();
    check_thread_exit_release();
    check_other_configuration();
    return check_finish();
}
