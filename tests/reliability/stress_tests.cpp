// Sixteen threads throw and catch at random through the throw-capture
// library: nesting 0 to 4 deep, rethrows of three kinds, throws from inside
// libstdc++, and the capture switch toggled to any byte value. Every catch
// clause checks the query against a model of its thread's table: either the
// trace of its own throw, recognised by a marker (a function that only that
// throw site calls, which must be a frame of the trace), or null where the
// rules say so. Between rounds a thread holds exactly the heap blocks its
// model prescribes; while the switch is held on (each thread's first quarter
// of throws) the table never outgrows the nesting; every thread gives its
// heap back when it ends.
//
// CALLSNAP_STRESS_THROWS sets the throws per thread (default 2000; the
// reliability script asks for 100000).
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <functional>
#include <vector>

#include "heap_watch.h"
#include "own_thread.h"
#include "test_support.h"
#include "zelnor/callsnap/onthrow.h"

namespace stress {

struct site_error : std::exception {
    int site;
    explicit site_error(int s) : site(s) {}
};

// The throw sites. Each template instance is a function of its own, named in
// the dynamic symbol table, so its address range is known.
template <int K>
[[noreturn]] TEST_NOINLINE void throw_new() { throw site_error(K); }

template <int K>
[[noreturn]] TEST_NOINLINE void rethrow_made_pointer() { std::rethrow_exception(std::make_exception_ptr(site_error(K))); }

template <int K>
TEST_NOINLINE void call_vector_at()
{
    std::vector<int> empty;
    (void)empty.at(K);
    TEST_NO_TAIL_CALL();
}

template <int K>
[[noreturn]] TEST_NOINLINE void rethrow_stored(std::exception_ptr const& stored) { std::rethrow_exception(stored); }

} // namespace stress

namespace {

constexpr int sites_per_kind = 4;
constexpr int kinds = 4; // new object, made pointer, libstdc++, stored pointer
constexpr int max_depth = 4;
constexpr int thread_count = 16;
// The table's rules (src/onthrow/trace_table.h) cut it back to the chain of nested exceptions at every
// recorded throw, up to the newest entry of the exception being handled.
// While the switch stays on and no exception is thrown again while an outer
// handler is handling it, that chain is the nesting itself. Otherwise a
// throw in a handler continues from an entry above the handler's own level:
// the newer entry of an exception rethrown deeper down, or the older entry of
// an unrecorded one (a stored exception_ptr, or a made one at a dead entry's
// address). The size then follows those entries rather than the nesting;
// the model still fixes it exactly. No exception is in flight at any throw
// here, so the rule that keeps unwinding exceptions never applies.
constexpr size_t held_on_bound = max_depth + 1;

struct code_range {
    uintptr_t begin;
    uintptr_t end;
};

code_range range_of(void const* function)
{
    Dl_info info{};
    void* found = nullptr;
    if (dladdr1(function, &info, &found, RTLD_DL_SYMENT) == 0 || found == nullptr)
        return {0, 0};
    ElfW(Sym) const* const symbol = static_cast<ElfW(Sym) const*>(found);
    uintptr_t const begin = reinterpret_cast<uintptr_t>(info.dli_saddr);
    return {begin, begin + symbol->st_size};
}

// markers[kind][site]: the code of the function that throws for that site.
code_range markers[kinds][sites_per_kind];

template <int K>
void note_site()
{
    markers[0][K] = range_of(reinterpret_cast<void const*>(&stress::throw_new<K>));
    markers[1][K] = range_of(reinterpret_cast<void const*>(&stress::rethrow_made_pointer<K>));
    markers[2][K] = range_of(reinterpret_cast<void const*>(&stress::call_vector_at<K>));
    markers[3][K] = range_of(reinterpret_cast<void const*>(&stress::rethrow_stored<K>));
}

void note_sites()
{
    note_site<0>();
    note_site<1>();
    note_site<2>();
    note_site<3>();
}

template <int K>
[[noreturn]] void throw_from(int kind, std::exception_ptr const& stored)
{
    switch (kind) {
    case 0: stress::throw_new<K>();
    case 1: stress::rethrow_made_pointer<K>();
    case 2: stress::call_vector_at<K>(); break;
    default: stress::rethrow_stored<K>(stored);
    }
    std::abort(); // vector::at always throws here
}

[[noreturn]] void throw_from(int kind, int site, std::exception_ptr const& stored)
{
    switch (site) {
    case 0: throw_from<0>(kind, stored);
    case 1: throw_from<1>(kind, stored);
    case 2: throw_from<2>(kind, stored);
    default: throw_from<3>(kind, stored);
    }
}

bool trace_has(void const* const* trace, code_range marker)
{
    for (size_t i = 0; i < 4096 / sizeof(void*) && trace[i] != nullptr; ++i) {
        uintptr_t const call = reinterpret_cast<uintptr_t>(call_site_of(trace[i]));
        if (call >= marker.begin && call < marker.end)
            return true;
    }
    return false;
}

// The thread's table as its rules make it, keyed by the real objects.
struct model {
    struct entry {
        void const* object;
        code_range marker;
        bool answers;
    };
    std::vector<entry> entries;
    std::vector<void const*> handled;
    bool array_made = false;

    // Room enough up front, so the model itself allocates nothing while the
    // heap is watched.
    model()
    {
        entries.reserve(64);
        handled.reserve(64);
    }

    size_t index_of(void const* object) const
    {
        for (size_t i = entries.size(); i-- > 0;) {
            if (entries[i].object == object)
                return i;
        }
        return entries.size();
    }

    bool is_handled(void const* object) const
    {
        return std::find(handled.begin(), handled.end(), object) != handled.end();
    }

    void forget(void const* object, size_t end)
    {
        for (size_t i = 0; i < end; ++i) {
            if (entries[i].object == object)
                entries[i] = {reinterpret_cast<void const*>(uintptr_t{1}), entries[i].marker, false}; // retired
        }
    }

    // A throw seen with the switch on or off; the handled stack is still as
    // it was at the throw.
    void on_throw(void const* object, bool new_object, bool capture, code_range marker)
    {
        if (!handled.empty() && handled.back() == object)
            return; // the object being handled, thrown again: a rethrow
        if (!capture) {
            if (new_object)
                forget(object, entries.size());
            return;
        }
        size_t const i = handled.empty() ? entries.size() : index_of(handled.back());
        size_t const k = i < entries.size() ? i + 1 : 0;
        if (new_object)
            forget(object, k);
        entries.resize(k + 1);
        entries[k] = {object, marker, true};
        array_made = true;
    }
};

struct totals {
    std::atomic<long> throws{0};
    std::atomic<long> traced{0};
    std::atomic<long> null_answers{0};
    std::atomic<long> max_thread_blocks{0};
    std::atomic<long> max_count{0};
    std::atomic<long> max_count_held_on{0};
};

// libc++abi makes a thread's exception globals on the heap at their first
// use; made before the count starts, they are not counted as the table's.
extern "C" void* runtime_thread_globals() __asm__("__cxa_get_globals");
long heap_blocks_after_runtime_state()
{
    runtime_thread_globals();
    return this_thread_heap_blocks();
}

struct player {
    uint64_t random_state = 0;
    model table;
    unsigned char* capture_switch = zelnor_callsnap_impl_ref_capture_callsnaps_at_throw();
    std::exception_ptr stored;
    void const* stored_object = nullptr;
    long throws = 0;
    long traced = 0;
    long null_answers = 0;
    bool const counting = heap_watch_counts();
    long heap_base = heap_blocks_after_runtime_state();
    long max_blocks = 0;
    size_t max_count = 0;
    size_t max_count_held_on = 0;
    bool switch_held_on = false; // the first rounds of each thread
    bool failed = false;

    uint32_t next()
    {
        random_state ^= random_state << 13;
        random_state ^= random_state >> 7;
        random_state ^= random_state << 17;
        return static_cast<uint32_t>(random_state >> 16);
    }
    bool chance(int percent) { return static_cast<int>(next() % 100) < percent; }

    // The query in the catch clause of `object` must match the model.
    void check(void const* object)
    {
        void const* const* const answer = zelnor_callsnap_impl_current_exception_callsnap();
        size_t const i = table.index_of(object);
        if (i < table.entries.size() && table.entries[i].answers) {
            ++traced;
            if (answer == nullptr) {
                ADD_FAILURE() << "no trace where one was recorded";
                failed = true;
            } else if (!trace_has(answer, table.entries[i].marker)) {
                std::string frames;
                for (size_t f = 0; f < 6 && answer[f] != nullptr; ++f)
                    frames += " " + symbol_of(answer[f]);
                ADD_FAILURE() << "the trace is not that of its own throw:" << frames;
                failed = true;
            }
        } else {
            ++null_answers;
            if (answer != nullptr) {
                ADD_FAILURE() << "a trace where the table's rules require null";
                failed = true;
            }
        }
    }

    // The blocks the table's rules give it: the array, once a throw has been
    // recorded, and the buffer of every entry.
    long table_blocks() const
    {
        long blocks = table.array_made ? 1 : 0;
        // Every entry keeps its buffer, a retired one too (for reuse).
        return blocks + static_cast<long>(table.entries.size());
    }

    void check_table_size()
    {
        size_t const count = table.entries.size();
        max_count = std::max(max_count, count);
        if (!switch_held_on)
            return;
        max_count_held_on = std::max(max_count_held_on, count);
        if (count > held_on_bound) {
            ADD_FAILURE() << "the table holds " << count << " entries with the switch held on";
            failed = true;
        }
    }

    // Inside catch clauses: the table plus a few blocks per live exception.
    void check_heap(size_t live_exceptions)
    {
        if (!counting)
            return;
        long const blocks = this_thread_heap_blocks() - heap_base;
        if (blocks > max_blocks)
            max_blocks = blocks;
        if (blocks > table_blocks() + 3 * static_cast<long>(live_exceptions + 1)) {
            ADD_FAILURE() << blocks << " heap blocks held with " << live_exceptions << " exceptions alive";
            failed = true;
        }
    }

    // Between rounds, with no exception alive: exactly the table its rules
    // prescribe, and nothing else.
    void check_heap_at_rest()
    {
        if (!counting)
            return;
        long const blocks = this_thread_heap_blocks() - heap_base;
        if (blocks != table_blocks()) {
            ADD_FAILURE() << blocks << " heap blocks held at rest; the table should hold " << table_blocks();
            failed = true;
        }
    }

    void toggle_switch()
    {
        uint32_t const r = next() % 8;
        *capture_switch = r < 2 ? 0 : r < 6 ? 1 : static_cast<unsigned char>(next() % 255 + 1);
    }

    struct handling {
        model& table;
        handling(model& t, void const* object) : table(t) { table.handled.push_back(object); }
        ~handling() { table.handled.pop_back(); }
    };

    // A rethrow inside the catch clause of `object`: the same object arrives
    // and keeps its trace.
    void rethrow_inside(void const* object)
    {
        void const* const* const before = zelnor_callsnap_impl_current_exception_callsnap();
        try {
            ++throws;
            if (chance(50))
                throw;
            std::rethrow_exception(std::current_exception());
        } catch (std::exception const& again) {
            handling const h(table, &again);
            if (static_cast<void const*>(&again) != object) {
                ADD_FAILURE() << "a rethrow arrived as another object";
                failed = true;
            }
            if (zelnor_callsnap_impl_current_exception_callsnap() != before) {
                ADD_FAILURE() << "a rethrow changed the answer";
                failed = true;
            }
            check(object);
        }
    }

    void play(int depth)
    {
        if (failed)
            return;
        if (!switch_held_on && chance(15))
            toggle_switch();
        int const kind = static_cast<int>(next() % kinds);
        bool const use_stored = kind == 3 && stored != nullptr && !(switch_held_on && table.is_handled(stored_object));
        int const actual_kind = kind == 3 && !use_stored ? 0 : kind;
        int const site = static_cast<int>(next() % sites_per_kind);
        bool const capture = *capture_switch != 0;
        std::exception_ptr const to_rethrow = use_stored ? stored : nullptr;
        try {
            ++throws;
            throw_from(actual_kind, site, to_rethrow);
        } catch (std::exception const& e) {
            void const* const object = &e;
            // Only a plain throw (in libstdc++ or here) allocates its object.
            bool const new_object = actual_kind == 0 || actual_kind == 2;
            table.on_throw(object, new_object, capture, markers[actual_kind][site]);
            handling const h(table, object);
            check(object);
            check_table_size();
            check_heap(static_cast<size_t>(depth) + 1);
            if (depth < max_depth && chance(45)) {
                for (int nested = 1 + static_cast<int>(next() % 2); nested > 0; --nested) {
                    play(depth + 1);
                    check(object);
                }
            }
            if (chance(25))
                rethrow_inside(object);
            if (chance(10)) {
                stored = std::current_exception();
                stored_object = object;
            } else if (use_stored && chance(50)) {
                stored = nullptr;
            }
        }
    }
};

void raise_to(std::atomic<long>& most, long value)
{
    long seen = most.load();
    while (value > seen && !most.compare_exchange_weak(seen, value)) {
    }
}

TEST(Stress, SixteenThreadsThrowCatchAndCheckEveryTrace)
{
    note_sites();
    for (auto const& kind : markers)
        for (code_range const& r : kind)
            ASSERT_LT(r.begin, r.end) << "a marker's extent is unknown";

    long throws_per_thread = 2000;
    if (char const* text = std::getenv("CALLSNAP_STRESS_THROWS"))
        throws_per_thread = std::atol(text);
    ASSERT_GT(throws_per_thread, 0);

    totals sum;
    std::vector<std::function<void()>> bodies;
    std::vector<own_thread> threads;
    bodies.reserve(thread_count);
    threads.reserve(thread_count);
    for (int t = 0; t < thread_count; ++t) {
        bodies.emplace_back([&, t] {
            player p;
            p.random_state = 0x9E3779B97F4A7C15ull * static_cast<uint64_t>(t + 1);
            while (p.throws < throws_per_thread && !p.failed) {
                p.switch_held_on = p.throws < throws_per_thread / 4;
                p.play(0);
                if (p.stored == nullptr)
                    p.check_heap_at_rest();
            }
            p.stored = nullptr;
            sum.throws += p.throws;
            sum.traced += p.traced;
            sum.null_answers += p.null_answers;
            raise_to(sum.max_thread_blocks, p.max_blocks);
            raise_to(sum.max_count, static_cast<long>(p.max_count));
            raise_to(sum.max_count_held_on, static_cast<long>(p.max_count_held_on));
        });
    }
    // A short round first, so that whatever the runtime sets up once for
    // good (here or under a sanitizer) is in place before counting.
    std::function<void()> const warm_up = [] {
        player p;
        while (p.throws < 500 && !p.failed)
            p.play(0);
    };
    join_own_thread(start_own_thread(warm_up));
    long const blocks_before = live_heap_blocks();
    long const bytes_before = live_heap_bytes();
    for (std::function<void()> const& body : bodies)
        threads.push_back(start_own_thread(body));
    for (own_thread const& t : threads)
        join_own_thread(t);
    EXPECT_EQ(live_heap_blocks(), blocks_before) << "the ended threads kept heap blocks";
    EXPECT_EQ(live_heap_bytes(), bytes_before) << "the ended threads kept heap bytes";
    if (!heap_watch_counts())
        std::printf("heap not counted under valgrind: its leak check stands in\n");
    EXPECT_GE(sum.throws.load(), thread_count * throws_per_thread);
    std::printf("threads %d, throws %ld, queries answered with their own trace %ld, null as the table's rules require %ld, "
                "largest table %ld entries with the switch held on (nesting up to %d), %ld with it toggling, "
                "most heap blocks one thread held %ld\n",
        thread_count, sum.throws.load(), sum.traced.load(), sum.null_answers.load(), sum.max_count_held_on.load(),
        max_depth + 1, sum.max_count.load(), sum.max_thread_blocks.load());
}

} // namespace
