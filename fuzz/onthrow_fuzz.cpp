// Fuzz target for the throw interceptor: synthetic exception records with any
// code, parameter count, magic and object, over a random starting table, with
// a random exception being handled and count in flight, random heap failures
// and nested throws raised from inside platform calls. After every call the table must be sound
// (table_check.h) and must own every block the heap holds.
//
// Built with libFuzzer by fuzz/CMakeLists.txt; tests/reliability replays the
// corpus in every build.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "onthrow/interceptor.h"
#include "onthrow/trace_table.h"
#include "scripted_platform.h"
#include "table_check.h"
#include "zelnor/callsnap/onthrow.h"

namespace onthrow = zelnor::callsnap::onthrow;
using zelnor::callsnap::platform::exception_record;

namespace {

struct input {
    uint8_t const* data;
    size_t size;

    bool empty() const { return size == 0; }
    uint8_t byte()
    {
        if (size == 0)
            return 0;
        --size;
        return *data++;
    }
    uint32_t word()
    {
        uint32_t w = 0;
        for (int i = 0; i < 4; ++i)
            w = w << 8 | byte();
        return w;
    }
    bool chance(int in_256) { return byte() < in_256; }
};

[[noreturn]] void fail(std::string const& what)
{
    std::fprintf(stderr, "onthrow_fuzz: %s\n", what.c_str());
    std::abort();
}

void check(onthrow::throw_trace_table const& table, char const* after)
{
    std::string const fault = table_fault(table);
    if (!fault.empty())
        fail(std::string("after ") + after + ": " + fault);
}

// Few distinct objects, so that entries, handled exceptions and new throws
// meet at the same addresses often.
uintptr_t pick_object(input& in)
{
    return 0x1000 * (1 + in.byte() % 6);
}

exception_record pick_record(input& in)
{
    exception_record record{};
    uint8_t const shape = in.byte();
    record.code = (shape & 3) != 0 ? onthrow::cxx_exception_code : in.word();
    record.flags = (shape & 4) != 0 ? scripted::new_object_flag : in.word();
    record.number_parameters = (shape & 8) != 0 ? 3 : in.byte() % 16;
    for (uint32_t i = 0; i < record.number_parameters && i < 15; ++i)
        record.information[i] = in.word();
    record.information[0] = (shape & 16) != 0 ? onthrow::cxx_exception_magic : in.word();
    uint8_t const what = in.byte() % 4;
    record.information[1] = what == 0 ? 0 : what == 3 ? in.word() : pick_object(in);
    return record;
}

using scripted::raise;

// What the probe does during one raise: fail chosen heap calls, and raise a
// nested exception from inside one chosen platform call.
struct plan {
    int fail_alloc_at = -1;   // index among this raise's heap_alloc calls
    int fail_realloc_at = -1;
    int nested_at = -1;       // index among this raise's platform calls
    bool nested_after = false;
    exception_record nested{};
    int allocs = 0;
    int reallocs = 0;
    int calls = 0;
    bool nested_done = false;
};

// A throw and catch nested inside a platform call, as from a signal handler.
// Inside an update of the table (or its release) it records nothing, touches
// nothing, and its catch clause is answered null. Elsewhere the table is at
// rest and the nested throw is an ordinary one.
void nested_throw(plan& p)
{
    onthrow::throw_trace_table const& table = onthrow::this_thread_table();
    bool const updating = table.busy || table.released;
    if (!updating)
        check(table, "the outer call, at rest before a nested throw");
    long const calls_before = scripted::calls_made();
    size_t const blocks_before = scripted::live_blocks();
    if (raise(p.nested) != zelnor::callsnap::platform::continue_search)
        fail("nested raise did not continue the search");
    if (updating && (scripted::calls_made() != calls_before || scripted::live_blocks() != blocks_before))
        fail("a nested raise touched the platform during an update");
    if (!updating)
        check(table, "a nested throw");
    scripted::begin_catch(p.nested.information[1]);
    if (updating && zelnor_callsnap_impl_current_exception_callsnap() != nullptr)
        fail("a nested catch was answered during an update");
    scripted::end_catch();
    p.nested_done = true;
}

bool probe(scripted::call c, scripted::phase when, void* context)
{
    plan& p = *static_cast<plan*>(context);
    bool fail_call = false;
    if (when == scripted::phase::before) {
        if (c == scripted::call::heap_alloc)
            fail_call = p.allocs++ == p.fail_alloc_at;
        if (c == scripted::call::heap_realloc)
            fail_call = p.reallocs++ == p.fail_realloc_at;
    }
    if (!p.nested_done && p.calls == p.nested_at && p.nested_after == (when == scripted::phase::after))
        nested_throw(p);
    if (when == scripted::phase::after || fail_call)
        ++p.calls;
    return fail_call;
}

void fill_frames(void* buffer, size_t frames)
{
    void const** slots = static_cast<void const**>(buffer);
    for (size_t i = 0; i < frames; ++i)
        slots[i] = reinterpret_cast<void const*>(uintptr_t{0x400000} + i);
    slots[frames] = nullptr;
}

// A table in any state the logic can leave behind (trace_table.h): initial,
// holding or emptied, with an array that may be larger than its count after a failed
// shrink, and buffers that may be missing.
void build_table(onthrow::throw_trace_table& table, input& in)
{
    size_t const slots = in.byte() % 7;
    table.count = 0;
    table.entries = nullptr;
    if (slots == 0)
        return;
    table.entries = static_cast<onthrow::throw_trace_entry*>(
        scripted::raw_alloc(slots * sizeof(onthrow::throw_trace_entry)));
    table.count = in.byte() % (slots + 1);
    for (size_t i = 0; i < slots; ++i) {
        onthrow::throw_trace_entry& entry = table.entries[i];
        entry.object = pick_object(in);
        entry.buffer = nullptr;
        uint8_t const links = in.byte();
        entry.parent = i == 0 || (links & 1) != 0 ? onthrow::no_entry : links % i;
        entry.level = (links & 2) != 0 ? onthrow::no_entry : links >> 2 & 3;
        if (i < table.count && in.chance(200)) {
            entry.buffer = scripted::raw_alloc(onthrow::frame_buffer_bytes);
            fill_frames(entry.buffer, in.byte() * 2 % (onthrow::frame_buffer_bytes / sizeof(void*)));
        }
    }
}

void expect_query_consistent(onthrow::throw_trace_table const& table, uintptr_t handled)
{
    void const* const* const answer = zelnor_callsnap_impl_current_exception_callsnap();
    void const* expected = nullptr;
    // No exception lives at address 0 or at the retired mark, so neither is
    // ever looked up, even when an entry carries it.
    if (handled != 0 && handled != onthrow::retired_object) {
        for (uint32_t i = table.count; i-- > 0;) {
            if (table.entries[i].object == handled) {
                expected = table.entries[i].buffer;
                break;
            }
        }
    }
    if (answer != expected)
        fail("query answered other than the newest entry of the handled object");
}

void run(input& in)
{
    onthrow::throw_trace_table& table = onthrow::this_thread_table();
    table = {1, 0, nullptr, false, false};
    scripted::end_all_catches();
    build_table(table, in);
    table.capture = in.chance(64) ? 0 : in.byte() | 1;
    for (int depth = in.byte() % 4; depth > 0; --depth)
        scripted::begin_catch(pick_object(in));
    scripted::set_in_flight(in.byte() % 4);
    check(table, "building");

    for (int step = 0; step < 64 && !in.empty(); ++step) {
        uint8_t const op = in.byte() % 16;
        if (op < 8) {
            plan p;
            uint8_t const faults = in.byte();
            if (faults & 1)
                p.fail_alloc_at = faults >> 5 & 1;
            if (faults & 2)
                p.fail_realloc_at = 0;
            if (faults & 4) {
                p.nested_at = in.byte() % 12;
                p.nested_after = (faults & 8) != 0;
                p.nested = pick_record(in);
            }
            exception_record const record = pick_record(in);
            scripted::set_probe(probe, &p);
            long const answer = raise(record);
            scripted::set_probe(nullptr, nullptr);
            if (answer != zelnor::callsnap::platform::continue_search)
                fail("the interceptor did not continue the search");
            check(table, "a throw");
            if (table.count > onthrow::max_table_entries)
                fail("the table outgrew its bound");
            // Its catch clause, or the next outer one, runs next.
            if ((faults & 16) != 0 && record.information[1] != 0)
                scripted::begin_catch(record.information[1]);
        } else if (op < 11) {
            if (scripted::catch_depth() != 0)
                scripted::end_catch();
        } else if (op < 12) {
            if (in.chance(128))
                scripted::begin_catch(pick_object(in));
            else
                scripted::set_in_flight(in.byte() % 20); // past in_flight_limit too
        } else if (op < 14) {
            table.capture = in.chance(96) ? 0 : in.byte();
        } else if (op < 15) {
            uintptr_t const handled = zelnor::callsnap::platform::handled_exception_object();
            expect_query_consistent(table, handled);
        } else if (!table.released) {
            // The thread ends, perhaps with a nested throw inside the
            // release; later throws on it must touch nothing.
            plan p;
            p.nested_at = in.byte() % 8;
            p.nested_after = in.chance(128);
            p.nested = pick_record(in);
            scripted::set_probe(probe, &p);
            onthrow::release_throw_trace_table(&table);
            scripted::set_probe(nullptr, nullptr);
            if (scripted::live_blocks() != 0)
                fail("release left blocks behind");
            long const calls = scripted::calls_made();
            raise(pick_record(in));
            if (scripted::calls_made() != calls || scripted::live_blocks() != 0)
                fail("a throw after the release touched the platform");
            table.released = false; // start over as a fresh thread would
            table.busy = false;
        }
    }

    onthrow::release_throw_trace_table(&table);
    if (scripted::live_blocks() != 0)
        fail("blocks leaked past the release");
    table = {1, 0, nullptr, false, false};
    scripted::end_all_catches();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    input in{data, size};
    run(in);
    return 0;
}
