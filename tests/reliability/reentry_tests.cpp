// A throw and catch nested inside the throw-capture logic on the same thread,
// as a signal handler that throws and catches would make one. The scripted
// platform raises the nested throw from inside each platform call the logic
// makes, before and after the call, in turn:
// - while the table is being updated (an interceptor or a release is under
//   way) the nested throw is not recorded, touches nothing, and its catch
//   clause is answered null; the outer call ends exactly as without it;
// - at a point where no update is under way the nested throw is an ordinary
//   one, as if it had come just before the outer call.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "onthrow/trace_table.h"
#include "scripted_platform.h"
#include "table_check.h"
#include "zelnor/callsnap/onthrow.h"

namespace cs = zelnor::callsnap;
using cs::onthrow::throw_trace_table;
using cs::platform::exception_record;

namespace {

using scripted::cxx_record;

void raise(exception_record record)
{
    EXPECT_EQ(scripted::raise(record), cs::platform::continue_search);
}

throw_trace_table& table() { return cs::onthrow::this_thread_table(); }
unsigned char& capture_switch() { return *zelnor_callsnap_impl_ref_capture_callsnaps_at_throw(); }

// What a scenario leaves behind, compared between runs.
struct outcome {
    uint32_t count = 0;
    std::vector<uintptr_t> objects;
    std::vector<bool> has_buffer;
    size_t live_blocks = 0;
    bool released = false;
    int exit_registrations = 0;
    bool answered = false; // the query in the catch clause of the last throw

    bool operator==(outcome const& o) const
    {
        return count == o.count && objects == o.objects && has_buffer == o.has_buffer
            && live_blocks == o.live_blocks && released == o.released
            && exit_registrations == o.exit_registrations && answered == o.answered;
    }
};

std::string describe(outcome const& o)
{
    std::string s = "count " + std::to_string(o.count) + " [";
    for (size_t i = 0; i < o.objects.size(); ++i)
        s += (i ? " " : "") + std::to_string(o.objects[i]) + (o.has_buffer[i] ? "+" : "-");
    return s + "] blocks " + std::to_string(o.live_blocks) + (o.released ? " released" : "")
        + " exits " + std::to_string(o.exit_registrations) + (o.answered ? " answered" : " null");
}

outcome observe(uintptr_t last_object)
{
    outcome o;
    throw_trace_table const& t = table();
    o.count = t.count;
    for (uint32_t i = 0; i < t.count; ++i) {
        o.objects.push_back(t.entries[i].object);
        o.has_buffer.push_back(t.entries[i].buffer != nullptr);
    }
    o.live_blocks = scripted::live_blocks();
    o.released = t.released;
    o.exit_registrations = scripted::exit_registrations();
    if (last_object != 0) {
        scripted::begin_catch(last_object);
        o.answered = zelnor_callsnap_impl_current_exception_callsnap() != nullptr;
        scripted::end_catch();
    }
    return o;
}

// One situation: `setup` brings the table there, `call` is the outer call a
// nested throw interrupts, `last_object` is what the outer call threw.
struct scenario {
    char const* what;
    std::function<void()> setup;
    std::function<void()> call;
    uintptr_t last_object;
};

// The heap call that the outer call must see fail, if any.
bool fail_heap_call = false;
scripted::call heap_call_to_fail = scripted::call::heap_alloc;

struct injection {
    long at = -1; // index among the outer call's platform calls; -1: none
    scripted::phase when = scripted::phase::before;
    exception_record nested{};
    long seen = 0;
    bool done = false;
    bool during_update = false;
    bool nested_answered = false;
    bool nested_touched = false;
    std::string fault_before;
};

bool inject(scripted::call c, scripted::phase when, void* context)
{
    injection& in = *static_cast<injection*>(context);
    bool const fail = fail_heap_call && c == heap_call_to_fail && when == scripted::phase::before;
    // A failed call has no after phase of its own: its failure is it.
    bool const now = in.when == when || (fail && in.when == scripted::phase::after);
    if (!in.done && in.seen == in.at && now) {
        in.done = true;
        in.during_update = table().busy || table().released;
        if (!in.during_update)
            in.fault_before = table_fault(table());
        long const calls = scripted::calls_made();
        size_t const blocks = scripted::live_blocks();
        scripted::raise(in.nested);
        in.nested_touched = scripted::calls_made() != calls || scripted::live_blocks() != blocks;
        scripted::begin_catch(in.nested.information[1]);
        in.nested_answered = zelnor_callsnap_impl_current_exception_callsnap() != nullptr;
        scripted::end_catch();
    }
    if (when == scripted::phase::after || fail)
        ++in.seen;
    return fail;
}

// Runs on a thread of its own, so every run starts from a fresh table; the
// thread's table is released before it ends and must leave nothing behind.
template <typename F>
void on_fresh_thread(F const& body)
{
    std::thread([&] {
        body();
        scripted::end_all_catches();
        scripted::set_probe(nullptr, nullptr);
        if (!table().released)
            scripted::run_exit_functions();
        EXPECT_EQ(scripted::live_blocks(), 0u) << "blocks leaked";
    }).join();
}

std::vector<scenario> scenarios()
{
    auto failing = [](scripted::call which) {
        fail_heap_call = true;
        heap_call_to_fail = which;
    };
    auto unfailing = [] { fail_heap_call = false; };
    return {
        {"first throw on a fresh thread", [] {}, [] { raise(cxx_record(0xA000)); }, 0xA000},
        {"throw outside any catch reuses slot 0",
            [] { raise(cxx_record(0xA000)); },
            [] { raise(cxx_record(0xB000)); }, 0xB000},
        {"throw inside a handler grows the table",
            [] { raise(cxx_record(0xA000)); scripted::begin_catch(0xA000); },
            [] { raise(cxx_record(0xB000)); }, 0xB000},
        {"throw inside an inner handler cuts what lies above",
            [] {
                for (uintptr_t object : {0xA000, 0xB000, 0xC000, 0xD000}) {
                    raise(cxx_record(object));
                    scripted::begin_catch(object);
                }
                scripted::end_catch();
                scripted::end_catch();
                scripted::end_catch();
            },
            [] { raise(cxx_record(0xE000)); }, 0xE000},
        {"new object at the address of a dead entry",
            [] {
                raise(cxx_record(0xA000));
                scripted::begin_catch(0xA000);
                raise(cxx_record(0xF000));
                scripted::end_catch();
                scripted::begin_catch(0xF000);
            },
            [] { raise(cxx_record(0xA000)); }, 0xA000},
        {"switch off, new object at the address of a dead entry",
            [] {
                raise(cxx_record(0xA000));
                scripted::begin_catch(0xA000);
                raise(cxx_record(0xF000));
                scripted::end_catch();
                scripted::begin_catch(0xF000);
                capture_switch() = 0;
            },
            [] { raise(cxx_record(0xA000)); }, 0xA000},
        {"array cannot grow",
            [] { raise(cxx_record(0xA000)); scripted::begin_catch(0xA000); },
            [=] { failing(scripted::call::heap_realloc); raise(cxx_record(0xB000)); unfailing(); }, 0xB000},
        {"shrink fails",
            [] {
                for (uintptr_t object : {0xA000, 0xB000, 0xC000}) {
                    raise(cxx_record(object));
                    scripted::begin_catch(object);
                }
                scripted::end_catch();
                scripted::end_catch();
            },
            [=] { failing(scripted::call::heap_realloc); raise(cxx_record(0xD000)); unfailing(); }, 0xD000},
        {"buffer cannot be allocated",
            [] { raise(cxx_record(0xA000)); scripted::begin_catch(0xA000); },
            [=] { failing(scripted::call::heap_alloc); raise(cxx_record(0xB000)); unfailing(); }, 0xB000},
        {"rethrow of the handled object",
            [] { raise(cxx_record(0xA000)); scripted::begin_catch(0xA000); },
            [] { raise(cxx_record(0xA000, false)); }, 0xA000},
        {"release at thread exit",
            [] {
                for (uintptr_t object : {0xA000, 0xB000, 0xC000}) {
                    raise(cxx_record(object));
                    scripted::begin_catch(object);
                }
            },
            [] { scripted::run_exit_functions(); }, 0},
    };
}

// The nested throws tried at each point: a new object, a new object at the
// address the outer call throws, a rethrow, and an exception of another kind.
std::vector<exception_record> nested_throws(uintptr_t outer_object)
{
    exception_record other_kind = cxx_record(0x5000);
    other_kind.code = 0xC0000005;
    std::vector<exception_record> throws = {cxx_record(0x9000), cxx_record(0, false), other_kind};
    if (outer_object != 0)
        throws.push_back(cxx_record(outer_object));
    return throws;
}

TEST(NestedThrow, AtEveryPlatformCallOfAnUpdate)
{
    long points_in_updates = 0;
    long points_at_rest = 0;
    for (scenario const& s : scenarios()) {
        // Without a nested throw: what the outer call leaves, and how many
        // platform calls it makes.
        outcome plain;
        long outer_calls = 0;
        on_fresh_thread([&] {
            s.setup();
            injection none;
            scripted::set_probe(inject, &none);
            long const before = scripted::calls_made();
            s.call();
            scripted::set_probe(nullptr, nullptr);
            outer_calls = scripted::calls_made() - before;
            EXPECT_EQ(table_fault(table()), "") << s.what;
            plain = observe(s.last_object);
        });
        ASSERT_GT(outer_calls, 0) << s.what;

        for (exception_record const& nested : nested_throws(s.last_object)) {
            // The same nested throw made just before the outer call.
            outcome nested_first;
            on_fresh_thread([&] {
                s.setup();
                scripted::raise(nested);
                injection none;
                scripted::set_probe(inject, &none);
                s.call();
                scripted::set_probe(nullptr, nullptr);
                nested_first = observe(s.last_object);
            });

            for (long at = 0; at < outer_calls; ++at) {
                for (scripted::phase when : {scripted::phase::before, scripted::phase::after}) {
                    std::string const where = std::string(s.what) + ", nested throw of "
                        + std::to_string(nested.information[1]) + " code " + std::to_string(nested.code)
                        + (when == scripted::phase::before ? " before" : " after") + " platform call " + std::to_string(at);
                    on_fresh_thread([&] {
                        s.setup();
                        injection in;
                        in.at = at;
                        in.when = when;
                        in.nested = nested;
                        scripted::set_probe(inject, &in);
                        s.call();
                        scripted::set_probe(nullptr, nullptr);
                        ASSERT_TRUE(in.done) << where;
                        EXPECT_EQ(table_fault(table()), "") << where;
                        outcome const seen = observe(s.last_object);
                        if (in.during_update) {
                            ++points_in_updates;
                            EXPECT_FALSE(in.nested_touched) << where;
                            EXPECT_FALSE(in.nested_answered) << where;
                            EXPECT_EQ(seen, plain) << where << "\n  got  " << describe(seen) << "\n  want " << describe(plain);
                        } else {
                            ++points_at_rest;
                            EXPECT_EQ(in.fault_before, "") << where;
                            EXPECT_EQ(seen, nested_first) << where << "\n  got  " << describe(seen) << "\n  want " << describe(nested_first);
                        }
                    });
                }
            }
        }
    }
    EXPECT_GT(points_in_updates, 0);
    std::printf("nested throws tried: %ld inside updates, %ld at rest\n", points_in_updates, points_at_rest);
}

// --- A signal inside an update that makes no platform call -----------------
//
// With the switch off, a new object retires the entries of a dead exception
// at its address: a loop over the entries with no platform call in it, so the
// probes above never land there, and an optimiser is free to drop a busy flag
// set only around it. Here the entries sit on a page that faults when read:
// the SIGSEGV handler runs inside that loop, exactly where a signal could, and
// throws there as a handler that throws would.

struct fault_in_update {
    void* page = nullptr;
    size_t page_bytes = 0;
    bool faulted = false;
    bool busy_seen = false;
    bool nested_touched = false;
};
fault_in_update fault;

void throw_inside_the_loop(int, siginfo_t*, void*)
{
    fault.faulted = true;
    mprotect(fault.page, fault.page_bytes, PROT_READ | PROT_WRITE);
    throw_trace_table& t = table();
    fault.busy_seen = t.busy;
    if (!fault.busy_seen)
        return; // a nested throw now would reallocate the entries under the loop
    uint32_t const count = t.count;
    void* const entries = t.entries;
    capture_switch() = 1;
    scripted::raise(cxx_record(0x9000));
    capture_switch() = 0;
    fault.nested_touched = t.count != count || t.entries != entries;
}

// Moves the table's entries to a page of their own, which faults on the
// next read and runs throw_inside_the_loop there; restore() puts them back.
struct entries_faulting {
    throw_trace_table& t;
    cs::onthrow::throw_trace_entry* heap_entries;
    size_t bytes;
    struct sigaction previous = {};

    explicit entries_faulting(throw_trace_table& table)
        : t(table), heap_entries(table.entries), bytes(table.count * sizeof(cs::onthrow::throw_trace_entry))
    {
        fault = fault_in_update{};
        fault.page_bytes = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        fault.page = mmap(nullptr, fault.page_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(fault.page, MAP_FAILED);
        std::memcpy(fault.page, t.entries, bytes);
        t.entries = static_cast<cs::onthrow::throw_trace_entry*>(fault.page);
        struct sigaction handler = {};
        handler.sa_sigaction = throw_inside_the_loop;
        handler.sa_flags = SA_SIGINFO;
        sigaction(SIGSEGV, &handler, &previous);
        mprotect(fault.page, fault.page_bytes, PROT_NONE);
    }

    void restore()
    {
        sigaction(SIGSEGV, &previous, nullptr);
        std::memcpy(heap_entries, fault.page, bytes);
        t.entries = heap_entries;
        munmap(fault.page, fault.page_bytes);
    }
};

// The query's lookup reads the entries in a loop: a throw from a signal
// handler there is not recorded, and the lookup answers as without it.
TEST(NestedThrow, InsideTheQueryLookup)
{
    on_fresh_thread([] {
        for (uintptr_t object : {0x100, 0x200, 0x300}) {
            raise(cxx_record(object));
            scripted::begin_catch(object);
        }
        throw_trace_table& t = table();
        ASSERT_EQ(t.count, 3u);
        void const* const expected = t.entries[2].buffer;

        entries_faulting faulting(t);
        void const* const* const answer = zelnor_callsnap_impl_current_exception_callsnap();
        faulting.restore();
        scripted::end_all_catches();

        ASSERT_TRUE(fault.faulted) << "the lookup never read the entries";
        EXPECT_TRUE(fault.busy_seen) << "the table was not marked busy inside the lookup";
        EXPECT_FALSE(fault.nested_touched) << "the nested throw changed the table under the lookup";
        EXPECT_EQ(static_cast<void const*>(answer), expected);
        EXPECT_EQ(table_fault(t), "");
    });
}

TEST(NestedThrow, InsideTheRetireLoopWithTheSwitchOff)
{
    on_fresh_thread([] {
        for (uintptr_t object : {0x100, 0x200, 0x300}) {
            raise(cxx_record(object));
            scripted::begin_catch(object);
        }
        scripted::end_all_catches();
        throw_trace_table& t = table();
        ASSERT_EQ(t.count, 3u);

        entries_faulting faulting(t);
        capture_switch() = 0;
        raise(cxx_record(0x200)); // a new object at a dead exception's address
        capture_switch() = 1;
        faulting.restore();

        ASSERT_TRUE(fault.faulted) << "the loop never read the entries";
        EXPECT_TRUE(fault.busy_seen) << "the table was not marked busy inside the loop";
        EXPECT_FALSE(fault.nested_touched) << "the nested throw changed the table under the loop";
        EXPECT_EQ(t.count, 3u);
        EXPECT_EQ(t.entries[1].object, cs::onthrow::retired_object) << "the loop did not finish";
        EXPECT_EQ(table_fault(t), "");
    });
}

} // namespace
