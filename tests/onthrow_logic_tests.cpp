// The throw-capture logic driven with synthetic exception records on a
// scripted platform (scripted_platform.cpp): every rule of the table (trace_table.h), its failure
// paths, and a model-based random walk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "onthrow/frame_buffer.h"
#include "onthrow/interceptor.h"
#include "onthrow/trace_table.h"
#include "scripted_platform.h"
#include "table_check.h"
#include "test_support.h"
#include "zelnor/callsnap/onthrow.h"

namespace cs = zelnor::callsnap;
using cs::onthrow::throw_trace_table;
using cs::platform::exception_record;

namespace {

// Slots have the size of a pointer, so 4096 bytes hold 512 of them on a 64-bit target and 1024 on
// a 32-bit one.
constexpr size_t slot_bytes = sizeof(void const*);
// Counts the slot of the terminating null too, so a full buffer holds one frame fewer than this.
constexpr size_t buffer_slots = cs::onthrow::frame_buffer_bytes / slot_bytes;

using scripted::cxx_record;
using scripted::raise;

// A throw of `object` that its catch clause then handles.
void throw_and_catch(uintptr_t object, bool new_object = true)
{
    // The record is raised before the catch is entered, so the logic still sees the enclosing
    // handler as the current one and can chain the new entry to it. The other way round, the
    // object would pass for a rethrow of the one being handled and be skipped.
    raise(cxx_record(object, new_object));
    scripted::begin_catch(object);
}

// The table belongs to the calling thread, so test bodies must read it inside run(); the thread
// that called run() would see another one.
throw_trace_table& table() { return cs::onthrow::this_thread_table(); }

// Gives the buffer of the newest entry for the object being handled, or null when no handler is
// active, no entry matches or the entry has no buffer.
void const* query() { return zelnor_callsnap_impl_current_exception_callsnap(); }

// There is no bounds check: the slot must be below count, which also rules out a table whose array
// was never allocated.
void* buffer_of(uint32_t slot) { return table().entries[slot].buffer; }

// Holds whenever the logic is not running: what the release relies on.
void expect_invariants()
{
    // A failed ASSERT leaves just this helper. A caller that has to stop too wraps the call in
    // ASSERT_NO_FATAL_FAILURE, as expect_same does.
    ASSERT_EQ(table_fault(table()), "");
}

// Each test runs on a thread of its own, so it starts from a fresh table, and
// ends by releasing it: nothing may be left on the heap.
class TraceTable : public ::testing::Test {
protected:
    // The order matters: the invariants are checked while the table still exists, then handlers
    // are ended and unused scripted failures cleared, and last the exit functions release the
    // table. A failed ASSERT in body returns from body alone, so the release still happens and
    // does not add a false leak to the report.
    void run(std::function<void()> const& body)
    {
        // Read before the thread starts and again after the join, so the two counts span the
        // table's whole life.
        long const before = scripted::heap().live_blocks;
        std::thread([&] {
            body();
            expect_invariants();
            scripted::end_all_catches();
            scripted::reset_failures();
            scripted::run_exit_functions();
        }).join();
        EXPECT_EQ(scripted::heap().live_blocks, before) << "blocks leaked";
    }
};

TEST_F(TraceTable, OnlyCxxThrowsOfNewObjectsAreRecorded)
{
    struct kase {
        char const* what;
        uint32_t code;
        uint32_t parameters;
        uintptr_t magic;
        uintptr_t object;
        bool recorded;
    };
    std::vector<kase> cases = {
        {"C++ throw, 3 parameters", 0xE06D7363, 3, 0x19930520, 0x1000, true},
        {"C++ throw, 4 parameters", 0xE06D7363, 4, 0x19930520, 0x1000, true},
        {"access violation", 0xC0000005, 2, 0, 0x1000, false},
        {"breakpoint", 0x80000003, 0, 0, 0, false},
        {"wrong magic", 0xE06D7363, 3, 0x19930521, 0x1000, false},
        {"rethrow without operand", 0xE06D7363, 3, 0x19930520, 0, false},
    };
    // Adds the 14 counts from 0 to 15 other than 3 and 4, with the remaining fields valid, so the
    // count alone must turn the record down.
    for (uint32_t parameters = 0; parameters <= 15; ++parameters) {
        if (parameters != 3 && parameters != 4)
            cases.push_back({"parameter count", 0xE06D7363, parameters, 0x19930520, 0x1000, false});
    }
    for (kase const& c : cases) {
        // A run per case gives each a fresh table; otherwise an entry recorded by one case would
        // spoil the count of the next.
        run([&] {
            exception_record record = cxx_record(c.object);
            record.code = c.code;
            record.number_parameters = c.parameters;
            record.information[0] = c.magic;
            // The answer is the same for recorded and ignored records: the interceptor watches the
            // throw and leaves the search for a handler to go on.
            EXPECT_EQ(raise(record), cs::platform::continue_search);
            EXPECT_EQ(table().count, c.recorded ? 1u : 0u) << c.what << " " << c.parameters;
        });
    }
}

TEST_F(TraceTable, FirstThrowsAllocateOnceAndReuseTheirBuffer)
{
    run([] {
        EXPECT_EQ(query(), nullptr);
        EXPECT_EQ(*zelnor_callsnap_impl_ref_capture_callsnaps_at_throw(), 1);

        // Heap counters are compared as differences, because they may already hold calls made
        // before this point.
        long const allocs = scripted::heap().allocs;
        raise(cxx_record(0x1000));
        ASSERT_EQ(table().count, 1u);
        EXPECT_EQ(scripted::heap().allocs - allocs, 2); // the array and one buffer
        EXPECT_EQ(scripted::block_bytes(table().entries), sizeof(cs::onthrow::throw_trace_entry));
        EXPECT_EQ(scripted::exit_registrations(), 1);
        void* const first_buffer = buffer_of(0);

        // No handler is active, so this throw starts again at slot 0 and takes over the entry and
        // buffer of 0x1000. The array goes through realloc, which has a counter of its own, so
        // allocs stays at 2.
        raise(cxx_record(0x2000));
        ASSERT_EQ(table().count, 1u);
        EXPECT_EQ(table().entries[0].object, 0x2000u);
        EXPECT_EQ(buffer_of(0), first_buffer);
        EXPECT_EQ(scripted::heap().allocs - allocs, 2);
        EXPECT_EQ(scripted::exit_registrations(), 1);

        EXPECT_EQ(query(), nullptr) << "outside any catch clause";
        scripted::begin_catch(0x2000);
        EXPECT_EQ(query(), first_buffer);
    });
}

TEST_F(TraceTable, NestedThrowsChainAndUnwindBack)
{
    run([] {
        throw_and_catch(0xA000);
        void const* const a = query();
        throw_and_catch(0xB000);
        void const* const b = query();
        ASSERT_EQ(table().count, 2u);
        EXPECT_NE(a, nullptr);
        EXPECT_NE(b, nullptr);
        EXPECT_NE(a, b);
        // Ending B's handler removes no entry; the lookup follows the handled object back to A in
        // slot 0.
        scripted::end_catch();
        EXPECT_EQ(query(), a);
        scripted::end_catch();
        EXPECT_EQ(query(), nullptr);
    });
}

TEST_F(TraceTable, ThrowInsideAnEntrysHandlerCutsWhatLiesAbove)
{
    run([] {
        for (uintptr_t object : {0xA000, 0xB000, 0xC000, 0xD000})
            throw_and_catch(object);
        // The entries are A, B, C, D in slots 0 to 3.
        ASSERT_EQ(table().count, 4u);
        void* const kept_a = buffer_of(0);
        void* const kept_b = buffer_of(1);
        void* const reused = buffer_of(2);
        scripted::end_catch();
        scripted::end_catch(); // now handling B, entry 1
        long const live = scripted::heap().live_blocks;

        throw_and_catch(0xE000);
        // B sits in slot 1, so E goes to slot 2 and the table ends there: 2 + 1 = 3 entries. C's
        // buffer passes to E, and D's slot falls away.
        ASSERT_EQ(table().count, 3u);
        EXPECT_EQ(buffer_of(0), kept_a);
        EXPECT_EQ(buffer_of(1), kept_b);
        EXPECT_EQ(table().entries[2].object, 0xE000u);
        EXPECT_EQ(buffer_of(2), reused);
        EXPECT_EQ(scripted::heap().live_blocks, live - 1) << "D's buffer is released";
    });
}

TEST_F(TraceTable, ThrowInsideAnUnrecordedHandlerStartsAfresh)
{
    run([] {
        throw_and_catch(0xA000);
        throw_and_catch(0xB000);
        *zelnor_callsnap_impl_ref_capture_callsnaps_at_throw() = 0;
        // With the switch off C gets no entry, so the table still holds A and B while C is the
        // handled object.
        throw_and_catch(0xC000);
        EXPECT_EQ(query(), nullptr);
        *zelnor_callsnap_impl_ref_capture_callsnaps_at_throw() = 1;
        // The handled object C has no entry to chain to, so D takes slot 0 and the entries of A
        // and B are lost, although their handlers are still open.
        throw_and_catch(0xD000);
        ASSERT_EQ(table().count, 1u);
        EXPECT_EQ(table().entries[0].object, 0xD000u);
        EXPECT_NE(query(), nullptr);
        scripted::end_catch();
        scripted::end_catch();
        EXPECT_EQ(query(), nullptr) << "B's entry was cut";
    });
}

TEST_F(TraceTable, RethrowsLeaveTheTableAlone)
{
    run([] {
        throw_and_catch(0xA000);
        void const* const a = query();
        // Either form must be ignored: a new entry would replace the trace of the original throw
        // by that of the rethrow.
        raise(cxx_record(0, false));      // throw;
        raise(cxx_record(0xA000, false)); // the handled object again
        EXPECT_EQ(table().count, 1u);
        scripted::end_catch();
        scripted::begin_catch(0xA000); // the outer handler receives it
        EXPECT_EQ(query(), a);

        scripted::end_all_catches();
        // No handler is active here, so the null object itself, not a match with the handled one,
        // must stop the record.
        raise(cxx_record(0, false)); // null object counts as a rethrow anywhere
        EXPECT_EQ(table().count, 1u);
    });
}

TEST_F(TraceTable, SwitchStopsRecordingButEntriesStillAnswer)
{
    run([] {
        unsigned char* const capture = zelnor_callsnap_impl_ref_capture_callsnaps_at_throw();
        throw_and_catch(0xA000);
        void const* const a = query();
        *capture = 0;
        // Sums the three kinds of heap call, so that an allocation paired with a free would show
        // up too.
        long const calls = scripted::heap().allocs + scripted::heap().reallocs + scripted::heap().frees;
        throw_and_catch(0xB000);
        EXPECT_EQ(query(), nullptr);
        EXPECT_EQ(table().count, 1u);
        EXPECT_EQ(scripted::heap().allocs + scripted::heap().reallocs + scripted::heap().frees, calls);
        scripted::end_catch();
        EXPECT_EQ(query(), a);

        *capture = 2; // any non-zero value is on
        // The throw happens in A's handler, so C chains to the entry made before the switch went
        // off and becomes the second one.
        throw_and_catch(0xC000);
        EXPECT_EQ(table().count, 2u);
        EXPECT_NE(query(), nullptr);
    });
}

TEST_F(TraceTable, TheNewestOfTwoEntriesForOneObjectAnswers)
{
    run([] {
        throw_and_catch(0xA000);
        throw_and_catch(0xB000);
        // Rethrown later from an exception_ptr: not a new object.
        throw_and_catch(0xA000, false);
        // B in slot 1 is being handled, so the rethrown A goes to slot 2. As it is not a new
        // object, the entry in slot 0 keeps its address, and the table holds A, B, A.
        ASSERT_EQ(table().count, 3u);
        EXPECT_EQ(query(), buffer_of(2));
    });
}

TEST_F(TraceTable, NonCxxExceptionBeingHandledIsLookedUpByItsWord)
{
    run([] {
        throw_and_catch(0xA000);
        // The lookup compares addresses exactly: a word 8 bytes past A finds no entry.
        scripted::begin_catch(0xA000 + 8); // some other exception's second word
        EXPECT_EQ(query(), nullptr);
        scripted::begin_catch(0xA000);
        EXPECT_EQ(query(), buffer_of(0));
    });
}

// A new object cannot share its address with a live exception: any entry at
// that address belongs to a dead one and must not answer for the new throw.
TEST_F(TraceTable, DeadEntryAtAReusedAddressNoLongerAnswers)
{
    unsigned char* capture = nullptr;
    struct kase {
        char const* what;
        std::function<void()> unrecorded_throw;
    };
    kase const cases[] = {
        {"switch off", [&] { *capture = 0; raise(cxx_record(0xA000)); }},
        {"array cannot grow", [&] {
            // The throw comes from F's handler in slot 1 and needs a third slot, so the array must
            // grow. The entry of the dead A has to be retired although that growth fails.
            scripted::fail_next(scripted::heap_call::realloc);
            raise(cxx_record(0xA000));
        }},
    };
    for (kase const& c : cases) {
        run([&] {
            // Fetched again on each run's thread: a run expects capture to be on at its start,
            // even after the previous case ended with it off.
            capture = zelnor_callsnap_impl_ref_capture_callsnaps_at_throw();
            // catch (A&) { throw F; }: F escapes and A dies with its handler.
            throw_and_catch(0xA000);
            // F is thrown while A is handled and takes slot 1. Once A's handler ends, slot 0 still
            // names A's address, which is the stale entry the case is about.
            raise(cxx_record(0xF000));
            scripted::end_catch();
            scripted::begin_catch(0xF000);
            void const* const f = query();
            ASSERT_EQ(table().count, 2u);

            c.unrecorded_throw(); // a new object at A's old address
            scripted::begin_catch(0xA000);
            EXPECT_EQ(query(), nullptr) << c.what;
            scripted::end_catch();
            // F's entry lies above the retired one, so retiring must blank the entry in place;
            // removing it or cutting the table there would lose or move F's.
            EXPECT_EQ(query(), f) << c.what << ": the live exception still answers";
        });
    }
}

TEST_F(TraceTable, AnOldObjectRethrownWithSwitchOffKeepsItsTrace)
{
    run([] {
        throw_and_catch(0xF000);
        throw_and_catch(0xA000);
        void const* const a = query();
        scripted::end_catch();
        *zelnor_callsnap_impl_ref_capture_callsnaps_at_throw() = 0;
        // With the switch off, a new object would retire the entry at its address. This one is
        // marked as old, so the entry in slot 1 must survive and answer.
        throw_and_catch(0xA000, false);
        EXPECT_EQ(query(), a);
    });
}

TEST_F(TraceTable, ArrayThatCannotGrowKeepsEverything)
{
    run([] {
        // The first allocation of a fresh thread is the array, so this failure leaves no table at
        // all and nothing to register for release.
        scripted::fail_next(scripted::heap_call::alloc);
        throw_and_catch(0xA000);
        EXPECT_EQ(table().count, 0u);
        EXPECT_EQ(table().entries, nullptr);
        EXPECT_EQ(scripted::exit_registrations(), 0);
        EXPECT_EQ(query(), nullptr);
        scripted::end_catch();

        throw_and_catch(0xA000);
        void const* const a = query();
        // The array exists by now, so a second slot is asked for through realloc. When growing
        // fails, the one entry stays and B simply has none.
        scripted::fail_next(scripted::heap_call::realloc);
        throw_and_catch(0xB000);
        EXPECT_EQ(table().count, 1u);
        EXPECT_EQ(query(), nullptr);
        scripted::end_catch();
        EXPECT_EQ(query(), a);
    });
}

TEST_F(TraceTable, ShrinkThatFailsDropsTheNewSlotAndAbove)
{
    run([] {
        for (uintptr_t object : {0xA000, 0xB000, 0xC000})
            throw_and_catch(object);
        scripted::end_catch();
        scripted::end_catch(); // handling A, entry 0
        void const* const a = query();
        void* const array = table().entries;
        long const live = scripted::heap().live_blocks;

        // D belongs in slot 1 and wants an array of two entries in place of three. On failure slot
        // 1 cannot be kept for D, so the table is cut to one entry.
        scripted::fail_next(scripted::heap_call::realloc);
        throw_and_catch(0xD000);
        EXPECT_EQ(table().count, 1u);
        EXPECT_EQ(table().entries, array) << "the array keeps its allocation";
        // The two released blocks are the buffers of slots 1 and 2. The array is the same block as
        // before, now with more room than count says.
        EXPECT_EQ(scripted::heap().live_blocks, live - 2) << "B's and C's buffers are released";
        EXPECT_EQ(query(), nullptr);
        scripted::end_catch();
        EXPECT_EQ(query(), a);
    });
}

TEST_F(TraceTable, FailedShrinkToNothingLeavesAnEmptiedTable)
{
    run([] {
        raise(cxx_record(0xA000));
        // With no handler active, the second throw asks for a one-entry array again. The realloc
        // is made even at an unchanged size, so its failure cuts the table to nothing.
        scripted::fail_next(scripted::heap_call::realloc);
        raise(cxx_record(0xB000));
        EXPECT_EQ(table().count, 0u);
        // Count 0 with a non-null array is a valid state, so an empty table cannot be told by
        // count alone from one that was never allocated.
        EXPECT_NE(table().entries, nullptr);
        EXPECT_EQ(scripted::heap().live_blocks, 1) << "only the array is left";
        scripted::begin_catch(0xB000);
        EXPECT_EQ(query(), nullptr);
        scripted::end_catch();

        raise(cxx_record(0xC000)); // an emptied table records again
        EXPECT_EQ(table().count, 1u);
    });
}

TEST_F(TraceTable, BufferThatCannotBeAllocatedIsTriedAgain)
{
    run([] {
        throw_and_catch(0xA000);
        // B's slot comes from realloc, so the next plain allocation is its buffer. The entry is
        // kept without one, and the query has no trace to give.
        scripted::fail_next(scripted::heap_call::alloc);
        throw_and_catch(0xB000);
        ASSERT_EQ(table().count, 2u);
        EXPECT_EQ(buffer_of(1), nullptr);
        EXPECT_EQ(query(), nullptr);
        scripted::end_catch();
        EXPECT_NE(query(), nullptr) << "other entries answer normally";

        // C is thrown in A's handler and reuses slot 1. Finding no buffer there, the logic
        // allocates again instead of keeping the earlier failure.
        throw_and_catch(0xC000);
        EXPECT_NE(buffer_of(1), nullptr);
        EXPECT_EQ(query(), buffer_of(1));
    });
}

TEST_F(TraceTable, ReleaseFreesEverythingAndLaterThrowsTouchNothing)
{
    run([] {
        for (uintptr_t object : {0xA000, 0xB000, 0xC000})
            throw_and_catch(object);
        long const frees = scripted::heap().frees;
        scripted::run_exit_functions();
        // Three buffers and the array make four frees.
        EXPECT_EQ(scripted::heap().frees - frees, 4);
        EXPECT_EQ(scripted::heap().live_blocks, 0);

        // Thread-exit code of another module throws after the release.
        long const calls = scripted::heap().allocs + scripted::heap().reallocs + scripted::heap().frees;
        throw_and_catch(0xD000);
        EXPECT_EQ(query(), nullptr);
        EXPECT_EQ(scripted::heap().allocs + scripted::heap().reallocs + scripted::heap().frees, calls);
        // Called while 0xD000 is handled without an entry and the table is already released; it
        // has to return normally.
        zelnor::callsnap::impl::assert_no_pending_traces();
    });
}

TEST_F(TraceTable, RegistrationHandsTheInterceptorToThePlatform)
{
    // Needs neither a throw nor a table, so it does without run(): the handler must be in place
    // before the first throw.
    EXPECT_EQ(scripted::registered_handler(), &cs::onthrow::throw_interceptor);
}

// Exceptions still live when another is thrown keep their entries: those in
// flight (a throw and catch inside a destructor that runs during unwinding)
// as well as those being handled. Each script ends inside the handler of the
// exception named `expected`, which must still answer with its own trace.
TEST_F(TraceTable, LiveExceptionsKeepTheirEntriesAcrossAThrow)
{
    using scripted::set_in_flight;
    struct kase {
        char const* what;
        std::function<void()> script;
        uintptr_t expected;
    };
    // The object of each throw, and the buffer it was answered with.
    static std::vector<std::pair<uintptr_t, void const*>> seen;
    auto const throw_in_flight = [](uintptr_t object) {
        raise(cxx_record(object));
        set_in_flight(scripted::in_flight() + 1);
    };
    auto const catch_in_destructor = [](uintptr_t object) {
        throw_and_catch(object);
        seen.emplace_back(object, query());
        scripted::end_catch();
    };
    auto const arrive = [](uintptr_t object) {
        set_in_flight(scripted::in_flight() - 1);
        scripted::begin_catch(object);
    };
    kase const cases[] = {
        {"try/catch in a destructor during unwinding", [&] {
            throw_in_flight(0xE000);
            catch_in_destructor(0xF000);
            catch_in_destructor(0xF000); // again at the dead one's address
            catch_in_destructor(0xD000);
            arrive(0xE000);
        }, 0xE000},
        {"the same, thrown inside another exception's handler", [&] {
            throw_and_catch(0xA000);
            throw_in_flight(0xE000);
            catch_in_destructor(0xF000);
            arrive(0xE000);
            EXPECT_NE(query(), nullptr);
            scripted::end_catch(); // E's handler ends, back in A's
        }, 0xA000},
        {"a destructor throws during the unwinding of another destructor's throw", [&] {
            throw_in_flight(0xE000);
            throw_in_flight(0xF000);
            catch_in_destructor(0xD000);
            arrive(0xF000);
            EXPECT_NE(query(), nullptr);
            scripted::end_catch();
            arrive(0xE000);
        }, 0xE000},
        {"a nested throw in the handler of a destructor's catch", [&] {
            throw_in_flight(0xE000);
            throw_and_catch(0xF000);
            catch_in_destructor(0xD000);
            scripted::end_catch();
            arrive(0xE000);
        }, 0xE000},
        {"throw; after a nested exception ended puts the handled one back in flight", [&] {
            throw_and_catch(0xA000);
            catch_in_destructor(0xB000); // thrown and ended inside A's handler
            raise(cxx_record(0, false)); // throw;
            scripted::end_catch();
            set_in_flight(1);
            catch_in_destructor(0xC000);
            arrive(0xA000);
        }, 0xA000},
        {"a dead exception at a reused address still links the handled chain", [&] {
            throw_and_catch(0xA000);
            throw_and_catch(0xB000);
            raise(cxx_record(0xC000)); // catch (B&) { throw C; }: B dies
            scripted::end_catch();
            scripted::begin_catch(0xC000);
            throw_and_catch(0xB000); // a new object at B's address
            catch_in_destructor(0xD000);
            scripted::end_catch();
            scripted::end_catch(); // back in A's handler
        }, 0xA000},
    };
    for (kase const& c : cases) {
        run([&] {
            seen.clear();
            c.script();
            EXPECT_NE(query(), nullptr) << c.what;
            for (auto const& answer : seen)
                EXPECT_NE(answer.second, nullptr) << c.what << ": the destructor's own exception";
            EXPECT_LE(table().count, 5u) << c.what << ": ended exceptions are cut";
            uint32_t const i = cs::onthrow::current_exception_index();
            ASSERT_LT(i, table().count) << c.what;
            EXPECT_EQ(table().entries[i].object, c.expected) << c.what;
        });
    }
}

// A catch clause or an unwinding destructor left by longjmp leaves its
// exception on the runtime's books for ever: the handled chain and the count
// in flight only grow. The table stays bounded, and so does a throw's work.
TEST_F(TraceTable, ExceptionsLeftByLongjmpKeepTheTableBounded)
{
    struct kase {
        char const* what;
        bool in_flight; // left from a destructor, not from a catch clause
    };
    for (kase const c : {kase{"catch clauses left by longjmp", false}, kase{"destructors left by longjmp", true}}) {
        run([&] {
            long calls_per_throw = 0;
            for (uintptr_t n = 1; n <= 2000; ++n) {
                long const calls = scripted::calls_made();
                if (c.in_flight) {
                    raise(cxx_record(n << 4));
                    scripted::set_in_flight(static_cast<uint32_t>(n));
                } else {
                    throw_and_catch(n << 4);
                }
                ASSERT_LE(table().count, cs::onthrow::max_table_entries) << c.what;
                ASSERT_LE(scripted::live_blocks(), cs::onthrow::max_table_entries + 1u) << c.what;
                long const made = scripted::calls_made() - calls;
                if (n > 2 * cs::onthrow::max_table_entries) {
                    ASSERT_LE(made, calls_per_throw) << c.what << ": platform calls per throw grow";
                }
                calls_per_throw = std::max(calls_per_throw, made);
            }
            if (!c.in_flight) {
                // The innermost handlers still answer, each with its own trace.
                for (uint32_t depth = 0; depth < cs::onthrow::handled_chain_limit; ++depth) {
                    EXPECT_NE(query(), nullptr) << depth;
                    scripted::end_catch();
                }
            }
        });
    }
}

// --- Model-based random walk ------------------------------------------------

struct model_entry {
    uintptr_t object;
    bool has_buffer;
    size_t parent;
    uint32_t level;
};

constexpr size_t none = SIZE_MAX;

struct model {
    bool capture = true;
    uint32_t in_flight = 0;
    std::vector<model_entry> entries;
    std::vector<uintptr_t> handled;

    // Searches from the newest entry down, so a repeated object gives its higher slot.
    // entries.size() stands for not found, which on_throw turns into slot 0.
    size_t index_of_handled() const
    {
        if (handled.empty())
            return entries.size();
        for (size_t i = entries.size(); i-- > 0;) {
            if (entries[i].object == handled.back())
                return i;
        }
        return entries.size();
    }

    void forget(uintptr_t object)
    {
        for (model_entry& entry : entries) {
            if (entry.object == object)
                entry.object = cs::onthrow::retired_object;
        }
    }

    void rethrown()
    {
        size_t const i = index_of_handled();
        if (i == entries.size())
            return;
        entries[i].level = in_flight;
        for (size_t j = i + 1; j < entries.size(); ++j) {
            if (entries[j].level == in_flight)
                entries[j].level = cs::onthrow::no_entry;
        }
    }

    // The table's rules (trace_table.h), restated plainly.
    void on_throw(uintptr_t object, bool is_new, bool array_fails, bool buffer_fails)
    {
        uintptr_t const being_handled = handled.empty() ? 0 : handled.back();
        bool const rethrow = object == 0 || object == being_handled;
        if (!capture) {
            if (is_new)
                forget(object);
            else if (rethrow)
                rethrown();
            return;
        }
        if (rethrow) {
            rethrown();
            return;
        }
        if (is_new)
            forget(object);
        // Live: the handled chain, and the newest entry of each level in flight.
        std::vector<bool> live(entries.size(), false);
        size_t const i = index_of_handled();
        size_t chain = i < entries.size() ? i : none;
        for (size_t n = 0; chain != none && n < cs::onthrow::handled_chain_limit; ++n) {
            live[chain] = true;
            chain = entries[chain].parent;
        }
        for (uint32_t level = 0; level < in_flight && level < cs::onthrow::in_flight_limit; ++level) {
            for (size_t j = entries.size(); j-- > 0;) {
                if (entries[j].level == level) {
                    live[j] = true;
                    break;
                }
            }
        }
        std::vector<model_entry> kept;
        std::vector<size_t> new_index(entries.size(), none);
        bool cut_buffer = false;
        for (size_t j = 0; j < entries.size(); ++j) {
            model_entry entry = entries[j];
            if (!live[j]) {
                cut_buffer = cut_buffer || entry.has_buffer;
                continue;
            }
            entry.parent = entry.parent == none ? none : new_index[entry.parent];
            new_index[j] = kept.size();
            kept.push_back(entry);
        }
        size_t const parent = i < entries.size() ? new_index[i] : none;
        bool const grows = kept.size() + 1 > entries.size();
        if (array_fails) {
            if (!grows)
                entries = kept;
            return;
        }
        entries = kept;
        entries.push_back(model_entry{object, cut_buffer || !buffer_fails, parent, in_flight});
    }
};

void expect_same(model const& m, size_t step)
{
    throw_trace_table const& t = table();
    ASSERT_EQ(t.count, m.entries.size()) << "step " << step;
    for (size_t i = 0; i < m.entries.size(); ++i) {
        ASSERT_EQ(t.entries[i].object, m.entries[i].object) << "step " << step << " slot " << i;
        size_t const parent = t.entries[i].parent == cs::onthrow::no_entry ? none : t.entries[i].parent;
        ASSERT_EQ(parent, m.entries[i].parent) << "step " << step << " slot " << i;
        ASSERT_EQ(t.entries[i].level, m.entries[i].level) << "step " << step << " slot " << i;
        ASSERT_EQ(t.entries[i].buffer != nullptr, m.entries[i].has_buffer) << "step " << step << " slot " << i;
    }
    size_t const i = m.index_of_handled();
    void const* const expected = i < m.entries.size() ? t.entries[i].buffer : nullptr;
    ASSERT_EQ(query(), expected) << "step " << step;
    ASSERT_NO_FATAL_FAILURE(expect_invariants());
}

TEST_F(TraceTable, MatchesAReferenceModelOverRandomSequences)
{
    for (unsigned seed = 1; seed <= 40; ++seed) {
        run([seed] {
            std::mt19937 random(seed);
            auto chance = [&](int percent) { return static_cast<int>(random() % 100) < percent; };
            model m;
            for (size_t step = 0; step < 400; ++step) {
                int const op = static_cast<int>(random() % 100);
                if (op < 45 && m.handled.size() < 5) {
                    // A throw, usually of a new object that is not alive, then its catch.
                    bool const is_new = chance(85);
                    uintptr_t object;
                    do
                        object = 0x1000 * (1 + random() % 8);
                    while (is_new && std::find(m.handled.begin(), m.handled.end(), object) != m.handled.end());
                    bool const array_fails = chance(8);
                    // The first array is the first allocation; only later
                    // throws can fail on the buffer alone.
                    bool const buffer_fails = !array_fails && table().entries != nullptr && chance(8);
                    if (array_fails)
                        scripted::fail_next(m.entries.empty() && table().entries == nullptr
                            ? scripted::heap_call::alloc : scripted::heap_call::realloc);
                    if (buffer_fails)
                        scripted::fail_next(scripted::heap_call::alloc);
                    raise(cxx_record(object, is_new));
                    scripted::reset_failures();
                    m.on_throw(object, is_new, array_fails, buffer_fails);
                    scripted::begin_catch(object);
                    m.handled.push_back(object);
                } else if (op < 75) {
                    if (!m.handled.empty()) {
                        scripted::end_catch();
                        m.handled.pop_back();
                    }
                } else if (op < 85) {
                    // throw; or the handled object again: the outer clause gets it.
                    if (!m.handled.empty()) {
                        uintptr_t const object = m.handled.back();
                        raise(cxx_record(chance(50) ? 0 : object, false));
                        m.on_throw(chance(50) ? 0 : object, false, false, false);
                        scripted::end_catch();
                        m.handled.pop_back();
                        if (!m.handled.empty()) {
                            scripted::end_catch();
                            m.handled.pop_back();
                        }
                        scripted::begin_catch(object);
                        m.handled.push_back(object);
                    }
                } else if (op < 90) {
                    // Unwinding begins or ends around the next throws.
                    m.in_flight = static_cast<uint32_t>(random() % 4);
                    scripted::set_in_flight(m.in_flight);
                } else if (op < 95) {
                    m.capture = !m.capture;
                    *zelnor_callsnap_impl_ref_capture_callsnaps_at_throw() = m.capture ? 1 : 0;
                } else {
                    // Not a C++ throw: nothing may change.
                    exception_record record = cxx_record(0x1000);
                    record.code = 0xC0000005;
                    raise(record);
                }
                ASSERT_NO_FATAL_FAILURE(expect_same(m, step)) << "seed " << seed;
            }
        });
    }
}

// --- The frame-buffer writer ------------------------------------------------

constexpr unsigned char untouched = 0xAB;

} // namespace

// Named, so dladdr can find it in traces.
TEST_NOINLINE size_t fill_at_depth(int depth, void* buffer, size_t size)
{
    if (depth == 0)
        return cs::onthrow::fill_frame_buffer(buffer, size, 0);
    // The result is held and returned after the macro so that the recursive call is not a tail
    // call. Otherwise the levels could share one frame and the stack would not be as deep as
    // asked.
    size_t const n = fill_at_depth(depth - 1, buffer, size);
    TEST_NO_TAIL_CALL();
    return n;
}

TEST_NOINLINE size_t capture_here(void const** slots, size_t size)
{
    // Kept from being a tail call too, because EntryLevelIsNeverAFrame expects this function's own
    // frame in the trace.
    size_t const n = cs::onthrow::capture_to_buffer(0, slots, size);
    TEST_NO_TAIL_CALL();
    return n;
}

namespace {

TEST(FrameBuffer, SizesAroundSlotBoundaries)
{
    struct kase {
        // The size is in bytes but the results are in slots, terminator included. With 8-byte
        // slots, 7 gives 0, 8 to 15 give 1, a lone terminator, and 16 gives one frame and the
        // terminator.
        size_t size;
        size_t min_result;
        size_t max_result;
    };
    kase const cases[] = {
        {0, 0, 0}, {1, 0, 0}, {slot_bytes - 1, 0, 0},
        {slot_bytes, 1, 1}, {2 * slot_bytes - 1, 1, 1},
        {2 * slot_bytes, 2, 2},
        {4096, 2, buffer_slots}, {4097, 2, buffer_slots}, {4098, 2, buffer_slots}, {4099, 2, buffer_slots},
    };
    for (kase const& c : cases) {
        // The 64 extra bytes act as a guard area: a write past the stated size lands in them and
        // is found below.
        std::vector<unsigned char> bytes(c.size + 64, untouched);
        size_t const result = fill_at_depth(3, bytes.data(), c.size);
        EXPECT_GE(result, c.min_result) << c.size;
        EXPECT_LE(result, c.max_result) << c.size;
        size_t written = result * slot_bytes;
        if (result > 0) {
            void const* last;
            // Copied out rather than read through a cast, as the storage is a plain array of
            // bytes.
            std::memcpy(&last, bytes.data() + written - slot_bytes, slot_bytes);
            EXPECT_EQ(last, nullptr) << "terminator, size " << c.size;
            // Stops one short of the terminator: a null among the frames would end the trace early
            // for a reader.
            for (size_t i = 0; i + 1 < result; ++i) {
                void const* frame;
                std::memcpy(&frame, bytes.data() + i * slot_bytes, slot_bytes);
                EXPECT_NE(frame, nullptr) << "size " << c.size << " slot " << i;
            }
        }
        // Covers the unused whole slots, the odd bytes of a size such as 4099 and the guard area.
        for (size_t i = written; i < bytes.size(); ++i)
            ASSERT_EQ(bytes[i], untouched) << "size " << c.size << " byte " << i;
    }
}

TEST(FrameBuffer, DeepStackFillsEveryWholeSlot)
{
    std::vector<unsigned char> bytes(4096 + 3, untouched);
    // The recursion alone puts more frames on the stack than there are slots, so the size of the
    // buffer sets the limit. The 3 odd bytes are too few for another slot.
    size_t const result = fill_at_depth(static_cast<int>(buffer_slots) + 50, bytes.data(), 4096 + 3);
    EXPECT_EQ(result, buffer_slots);
    void const* const* slots = reinterpret_cast<void const* const*>(bytes.data());
    // Even when the stack has more frames to give, the last slot is kept for the null.
    EXPECT_EQ(slots[buffer_slots - 1], nullptr);
    EXPECT_EQ(function_of(slots[0]), address_of(&cs::onthrow::fill_frame_buffer));
    EXPECT_EQ(function_of(slots[1]), address_of(&fill_at_depth));
    for (size_t i = 4096; i < bytes.size(); ++i)
        EXPECT_EQ(bytes[i], untouched);
}

TEST(FrameBuffer, ShorterTraceOverALongerOneEndsAtItsTerminator)
{
    std::vector<void const*> slots(buffer_slots, nullptr);
    size_t const deep = fill_at_depth(100, slots.data(), 4096);
    // Copied between the two fills, so the old frames past the new terminator can be compared one
    // by one.
    std::vector<void const*> const before = slots;
    size_t const shallow = fill_at_depth(10, slots.data(), 4096);
    ASSERT_LT(shallow, deep);
    EXPECT_EQ(slots[shallow - 1], nullptr);
    for (size_t i = shallow; i < deep; ++i)
        EXPECT_EQ(slots[i], before[i]) << "slot " << i << " after the terminator changed";
}

// The entry level folds into its caller in every configuration: otherwise a
// debug build's traces would carry one frame more than a release build's.
TEST(FrameBuffer, EntryLevelIsNeverAFrame)
{
    void const* slots[8];
    size_t const n = capture_here(slots, sizeof slots);
    // Three slots are the least that hold the two frames checked below and the terminator.
    ASSERT_GE(n, 3u);
    EXPECT_EQ(function_of(slots[0]), address_of(&cs::onthrow::fill_frame_buffer));
    // capture_to_buffer was called between these two functions, yet the trace must step from one
    // straight to the other.
    EXPECT_EQ(function_of(slots[1]), address_of(&capture_here));
}

} // namespace
