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

// RtlCaptureStackBackTrace begins with the frame of its caller, so skip 0
// yields an address inside collect on Windows. Wine 8 leaves that frame out
// and begins one call further out; both are accepted, and the note says which
// this platform did.
TEST_NOINLINE size_t collect_here(void const** out, size_t max, size_t skip)
{
    size_t const n = this_thread_frames::collect(out, max, skip);
    CALLSNAP_NO_TAIL_CALL();
    return n;
}

TEST_NOINLINE void collect_from_caller(void const** out, size_t* n)
{
    *n = collect_here(out, 8, 1);
    CALLSNAP_NO_TAIL_CALL();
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

    size_t const n = collect_here(frames, 8, 0);
    CHECK(n >= 2 && n <= 8);
    bool const starts_in_collect = function_contains(collect_code(), frames[0]);
    bool const starts_in_caller = function_contains(reinterpret_cast<void const*>(&collect_here), frames[0]);
    CHECK(starts_in_collect || starts_in_caller);
    if (starts_in_collect)
        CHECK(function_contains(reinterpret_cast<void const*>(&collect_here), frames[1]));
    out_text(starts_in_collect ? "note: skip 0 starts inside collect (as on Windows)\n"
                               : "note: skip 0 starts in collect's caller (the Wine 8 quirk)\n");

    // skip 1 passes over collect's own frame: one call further out than skip 0.
    size_t m = 0;
    collect_from_caller(frames, &m);
    CHECK(m >= 1);
    void const* const expected = starts_in_collect ? reinterpret_cast<void const*>(&collect_here)
                                                   : reinterpret_cast<void const*>(&collect_from_caller);
    CHECK(function_contains(expected, frames[0]));

    for (auto& f : frames)
        f = marker;
    CHECK(collect_here(frames, 2, 0) == 2);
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

void warm_up(void* arg)
{
    // The runtime's own per-thread data comes into being at the first throw.
    (void)arg;
    unsigned char& capture = *api.capture_switch();
    capture = 0;
    nested_throws(api, 1);
    capture = 1;
}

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
    scripted_thread::step const steps[] = {warm_up, planned_throws};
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

} // namespace

int main()
{
    check_fresh_thread();
    check_collect();
    check_throw_record();
    check_trace_of_throw();
    check_nested_throws();
    check_rethrow();
    check_capture_switch();
    check_other_exceptions();
    check_switch_per_thread();
    check_thread_exit_release();
    return check_finish();
}
