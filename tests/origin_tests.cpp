// Real exceptions through the origin library: where they were first thrown,
// and the rethrows they went through, wherever they are caught. Built with
// and without the throw capture linked (ORIGIN_WITH_ONTHROW), and for either
// C++ runtime.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "heap_watch.h"
#include "test_support.h"
#include "zelnor/callsnap/origin.h"
#include "zelnor/callsnap/trace.h"
#if ORIGIN_WITH_ONTHROW
#  include "zelnor/callsnap/onthrow.h"
#endif

namespace callsnap = zelnor::callsnap;

// Outside any unnamed namespace: the checks name them through dladdr.
struct origin_error : std::runtime_error {
    // The number given at the throw travels in payload, so a catch site can tell which of many
    // identical throws it received.
    explicit origin_error(int n) : std::runtime_error("origin"), payload(n) {}
    int payload;
};

// Must stay a real frame of its own: the checks compare the first address of a trace with this
// function, and an inlined body would be attributed to its caller.
[[noreturn]] TEST_NOINLINE void throw_origin(int n) { throw origin_error{n}; }
[[noreturn]] TEST_NOINLINE void throw_int() { throw 7; }
// at(3) on an empty vector throws from inside the standard library, so runtime frames can precede
// this one in the trace.
TEST_NOINLINE void call_vector_at() { std::vector<int>().at(3); TEST_NO_TAIL_CALL(); }

[[noreturn]] TEST_NOINLINE void throw_nested()
{
    try {
        throw_origin(7);
    } catch (...) {
        // throw_with_nested picks up the exception being handled, so it has to run inside the
        // catch. The result is a second exception object with its own origin, carrying the first.
        std::throw_with_nested(std::logic_error("outer"));
    }
}

TEST_NOINLINE std::exception_ptr make_here()
{
    std::exception_ptr p = std::make_exception_ptr(origin_error{3});
    TEST_NO_TAIL_CALL();
    return p;
}

TEST_NOINLINE void rethrow_here(std::exception_ptr const& p)
{
    // p must not be empty, as std::rethrow_exception requires. Since it is called directly from
    // here, this function is the first frame of the hop's trace.
    std::rethrow_exception(p);
}

namespace {

// The kernel's thread id, the same kind of number that hop::thread is compared with; a
// std::thread::id would not compare.
unsigned long long this_thread_id()
{
    return static_cast<unsigned long long>(syscall(SYS_gettid));
}

// Accepts the function at any depth. It serves the cases where the runtime may add frames of its
// own above the function; expect_origin_at is the strict form.
template <typename F>
bool shows(std::vector<callsnap::frame> const& trace, F* function)
{
    for (callsnap::frame const& f : trace) {
        if (function_of(f.address) == address_of(function))
            return true;
    }
    return false;
}

// The trace starts at the function that threw, like the throw capture's.
template <typename F>
void expect_origin_at(std::vector<callsnap::frame> const& trace, F* thrower)
{
    // A failed ASSERT returns from this helper only, which protects trace[0] below; the calling
    // test carries on.
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(function_of(trace[0].address), address_of(thrower)) << symbol_of(trace[0].address);
}

size_t live_records()
{
    // The two counts come back through out-parameters, with null passed for the one not wanted
    // here.
    size_t live = 0;
    zelnor_callsnap_origin_counts(&live, nullptr);
    return live;
}

size_t unrecorded()
{
    size_t n = 0;
    zelnor_callsnap_origin_counts(nullptr, &n);
    return n;
}

// The ways an exception thrown by throw_origin reaches the test: the
// exception_ptr the carrier hands over, and whether it crossed threads.
struct carrier {
    char const* name;
    std::function<std::exception_ptr()> carry;
    // Also decides how many hops are expected: a crossing carrier has already rethrown once on the
    // calling thread when carry returns.
    bool crossed_thread;
};

// Runs f and turns whatever it throws into an exception_ptr. A null result means that f returned
// normally, which callers check with ASSERT_TRUE. Called for its effect alone, it swallows the
// exception of a rethrow.
std::exception_ptr caught(std::function<void()> const& f)
{
    try {
        f();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

std::vector<carrier> carriers()
{
    return {
        {"same thread", [] { return caught([] { throw_origin(1); }); }, false},
        {"std::async", [] { return caught([] { std::async(std::launch::async, [] { throw_origin(2); }).get(); }); },
         true},
        {"std::promise across threads", [] {
             std::promise<int> promise;
             std::future<int> future = promise.get_future();
             std::thread setter([&] {
                 try {
                     throw_origin(3);
                 } catch (...) {
                     promise.set_exception(std::current_exception());
                 }
             });
             // get() blocks until the setter has stored its exception, then rethrows it on this
             // thread, which makes the one hop.
             std::exception_ptr p = caught([&] { future.get(); });
             // The setter uses promise by reference, so it must end before this scope does;
             // destroying a joinable std::thread would also terminate the program.
             setter.join();
             return p;
         }, true},
        {"exception_ptr out of a joined thread", [] {
             std::exception_ptr stored;
             // Joining in the same statement guarantees that stored is written before the next
             // line reads it.
             std::thread([&] { stored = caught([] { throw_origin(4); }); }).join();
             return caught([&] { std::rethrow_exception(stored); });
         }, true},
    };
}

} // namespace

TEST(Origin, FirstThrowWhereverItIsCaught)
{
    for (carrier const& c : carriers()) {
        // Names the carrier in failures, including those reported from inside expect_origin_at.
        SCOPED_TRACE(c.name);
        std::exception_ptr const p = c.carry();
        ASSERT_TRUE(p);
        expect_origin_at(callsnap::origin_of(p), &throw_origin);
        // The catch clause asks the same of the exception it handles, and
        // trace.h prefers this answer to the throw capture's.
        try {
            std::rethrow_exception(p);
        } catch (origin_error const&) {
            void const* const* const current = zelnor_callsnap_origin_of_current_exception();
            ASSERT_NE(current, nullptr);
            // Asked after a further rethrow: the origin must still be the first throw, not the
            // rethrow just above.
            EXPECT_EQ(current[0], callsnap::origin_of(p)[0].address);
            std::vector<callsnap::frame> const preferred = callsnap::current_exception_trace();
            ASSERT_FALSE(preferred.empty());
            EXPECT_EQ(preferred[0].address, current[0]);
            // (Compared without printing: no decoding library is linked.)
            EXPECT_TRUE(callsnap::origin_of_current_exception() == callsnap::stacktrace(callsnap::origin_of(p)));
        }
        // Each carrier that crossed threads rethrew it here once, then the
        // check above did.
        std::vector<callsnap::hop> const hops = callsnap::hops_of(p);
        ASSERT_EQ(hops.size(), c.crossed_thread ? 2u : 1u);
        for (callsnap::hop const& h : hops) {
            // Hops name the thread that rethrew, not the one that first threw, so even the
            // crossing carriers show the test's own thread.
            EXPECT_EQ(h.thread, this_thread_id());
            EXPECT_FALSE(h.trace.empty());
        }
    }
}

TEST(Origin, NothingOutsideACatchOrForAnEmptyPointer)
{
    EXPECT_EQ(zelnor_callsnap_origin_of_current_exception(), nullptr);
    EXPECT_TRUE(callsnap::origin_of_current_exception().empty());
    EXPECT_TRUE(callsnap::origin_of(std::exception_ptr()).empty());
    EXPECT_TRUE(callsnap::hops_of(std::exception_ptr()).empty());
}

TEST(Origin, HopsInOrderWithTheirThreadsAndTheRethrower)
{
    std::exception_ptr const p = caught([] { throw_origin(5); });
    unsigned long long other = 0;
    // Joined before the second rethrow starts, which fixes the order of the hops and makes other
    // readable below.
    std::thread([&] {
        other = this_thread_id();
        (void)caught([&] { rethrow_here(p); });
    }).join();
    (void)caught([&] { rethrow_here(p); });

    std::vector<callsnap::hop> const hops = callsnap::hops_of(p);
    ASSERT_EQ(hops.size(), 2u);
    EXPECT_EQ(hops[0].thread, other);
    EXPECT_EQ(hops[1].thread, this_thread_id());
    for (callsnap::hop const& h : hops) {
        ASSERT_FALSE(h.trace.empty());
        EXPECT_EQ(function_of(h.trace[0].address), address_of(&rethrow_here)) << symbol_of(h.trace[0].address);
    }
    // Two rethrows later the origin is unchanged.
    expect_origin_at(callsnap::origin_of(p), &throw_origin);
}

TEST(Origin, HopsBeyondEightAreCountedNotKept)
{
    std::exception_ptr const p = caught([] { throw_origin(6); });
    for (int i = 0; i < 11; ++i)
        (void)caught([&] { rethrow_here(p); });
    // Of the 11 rethrows, eight keep a trace and the last three only raise the count, so the two
    // answers differ: 8 and 11.
    EXPECT_EQ(callsnap::hops_of(p).size(), 8u);
    EXPECT_EQ(zelnor_callsnap_origin_hop_count(callsnap::detail::thrown_object_of(p)), 11u);
}

TEST(Origin, NestedExceptionsKeepTheirOwnOrigins)
{
    std::exception_ptr const wrapped = caught(&throw_nested);
    // The runtime's throw_with_nested may or may not be a frame of its own.
    EXPECT_TRUE(shows(callsnap::origin_of(wrapped), &throw_nested));

    std::exception_ptr inner;
    try {
        std::rethrow_exception(wrapped);
    } catch (std::logic_error const& e) {
        // Taken by reference, e is still the whole object that throw_with_nested made, so its
        // nested part can be found. If there were none, nothing would be thrown and inner would
        // stay null.
        inner = caught([&] { std::rethrow_if_nested(e); });
    }
    ASSERT_TRUE(inner);
    expect_origin_at(callsnap::origin_of(inner), &throw_origin);
    // rethrow_if_nested raised the inner one again: its one hop.
    EXPECT_EQ(callsnap::hops_of(inner).size(), 1u);
}

TEST(Origin, MakeExceptionPtrAnswersWhereItWasMade)
{
    std::exception_ptr const p = make_here();
    std::vector<callsnap::frame> const trace = callsnap::origin_of(p);
    // The runtime's make_exception_ptr may or may not be a frame of its own.
    EXPECT_TRUE(shows(trace, &make_here));
    // Making the pointer is not a rethrow, so it leaves no hop.
    EXPECT_TRUE(callsnap::hops_of(p).empty());
}

TEST(Origin, ThrowsOfTheRuntimeItselfAndOfTrivialTypes)
{
    std::exception_ptr const from_runtime = caught(&call_vector_at);
    EXPECT_TRUE(shows(callsnap::origin_of(from_runtime), &call_vector_at));
    std::exception_ptr const an_int = caught(&throw_int);
    expect_origin_at(callsnap::origin_of(an_int), &throw_int);
}

TEST(Origin, TwoThreadsRethrowOneStoredExceptionAtOnce)
{
    for (int round = 0; round < 50; ++round) {
        std::exception_ptr const p = caught([] { throw_origin(8); });
        // A starting gate: each thread takes one off and spins until the count has gone 2, 1, 0,
        // so both rethrow as close together as possible.
        std::atomic<int> waiting{2};
        // Each thread writes only its own slot k, and the slots are read after both joins, so no
        // lock is needed.
        unsigned long long ids[2] = {};
        bool origins_seen[2] = {};
        auto rethrower = [&](int k) {
            ids[k] = this_thread_id();
            waiting.fetch_sub(1);
            while (waiting.load() != 0)
                std::this_thread::yield();
            try {
                rethrow_here(p);
            } catch (origin_error const&) {
                void const* const* const current = zelnor_callsnap_origin_of_current_exception();
                origins_seen[k] = current != nullptr && function_of(current[0]) == address_of(&throw_origin);
            }
        };
        std::thread a(rethrower, 0);
        std::thread b(rethrower, 1);
        a.join();
        b.join();
        EXPECT_TRUE(origins_seen[0] && origins_seen[1]);
        std::vector<callsnap::hop> const hops = callsnap::hops_of(p);
        ASSERT_EQ(hops.size(), 2u);
        std::vector<unsigned long long> threads{hops[0].thread, hops[1].thread};
        // Either thread may be recorded first, so both lists are sorted before comparing: hops
        // from threads 12, 11 and ids 11, 12 both become 11, 12.
        std::sort(threads.begin(), threads.end());
        std::sort(ids, ids + 2);
        EXPECT_EQ(threads, (std::vector<unsigned long long>{ids[0], ids[1]}));
    }
}

namespace {

// Eight threads taking tasks from one queue.
struct thread_pool {
    explicit thread_pool(int threads)
    {
        for (int i = 0; i < threads; ++i)
            workers.emplace_back([this] { work(); });
    }
    ~thread_pool()
    {
        {
            // Setting the flag under the mutex keeps a worker from testing it, finding it false,
            // and going to sleep after the notification has passed.
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        ready.notify_all();
        for (std::thread& t : workers)
            t.join();
    }
    std::future<void> submit(std::function<void()> f)
    {
        // packaged_task stores what f throws in the shared state, so a throwing task does not end
        // the worker. The future must be taken before the task is moved into the queue.
        std::packaged_task<void()> task(std::move(f));
        std::future<void> result = task.get_future();
        {
            std::lock_guard<std::mutex> lock(mutex);
            tasks.push_back(std::move(task));
        }
        ready.notify_one();
        return result;
    }
    void work()
    {
        for (;;) {
            std::packaged_task<void()> task;
            {
                std::unique_lock<std::mutex> lock(mutex);
                ready.wait(lock, [this] { return stopping || !tasks.empty(); });
                // Leaves only on an empty queue, so tasks still waiting when stopping is set are
                // run first.
                if (tasks.empty())
                    return;
                task = std::move(tasks.front());
                tasks.pop_front();
            }
            // Runs with the mutex released, so the workers can throw at the same time.
            task();
            // The worker lets go of the task's state before the result is
            // taken: the thread that takes it frees the exception, in an
            // order ThreadSanitizer can see (the runtime's own reference
            // counts are not instrumented).
            task = std::packaged_task<void()>();
            finished.fetch_add(1, std::memory_order_release);
        }
    }
    // tasks_finished is a total since the pool was built, not a number per call: round 0 waits for
    // 100, round 99 for 10000. The acquire load pairs with the release in work().
    void wait_for(int tasks_finished)
    {
        while (finished.load(std::memory_order_acquire) < tasks_finished)
            std::this_thread::yield();
    }
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::packaged_task<void()>> tasks;
    bool stopping = false;
    std::atomic<int> finished{0};
    std::vector<std::thread> workers;
};

} // namespace

TEST(Origin, ThreadPoolOfEightPassesTenThousandExceptions)
{
    size_t const live_before = live_records();
    size_t const unrecorded_before = unrecorded();
    int answered = 0;
    {
        // The inner scope joins the workers before the final counts are read.
        thread_pool pool(8);
        // In rounds, so that at most a round's exceptions are alive at once.
        for (int round = 0; round < 100; ++round) {
            std::vector<std::future<void>> results;
            for (int i = 0; i < 100; ++i)
                results.push_back(pool.submit([n = round * 100 + i] { throw_origin(n); }));
            pool.wait_for((round + 1) * 100);
            for (int i = 0; i < 100; ++i) {
                try {
                    results[i].get();
                } catch (origin_error const& e) {
                    void const* const* const current = zelnor_callsnap_origin_of_current_exception();
                    // Matches each future with its own task: in round 3, i = 7 must deliver
                    // payload 307. A wrong payload, a missing origin or no throw at all leaves
                    // answered short of 10000.
                    bool const right = e.payload == round * 100 + i && current != nullptr
                        && function_of(current[0]) == address_of(&throw_origin);
                    answered += right ? 1 : 0;
                }
            }
        }
    }
    EXPECT_EQ(answered, 10000);
    EXPECT_EQ(unrecorded(), unrecorded_before);
    EXPECT_EQ(live_records(), live_before);
}

// A batch job that keeps its failures: many exceptions alive at once, thrown
// on a pool of threads and stored, each with its own origin, however many.
// CALLSNAP_STORED_EXCEPTIONS sets how many (default 10,000).
TEST(Origin, StoredExceptionsFromAPoolEachKeepTheirOrigin)
{
    size_t count = 10000;
    if (char const* text = std::getenv("CALLSNAP_STORED_EXCEPTIONS"))
        count = std::strtoul(text, nullptr, 10);
    size_t const live_before = live_records();
    size_t const unrecorded_before = unrecorded();
    std::vector<std::exception_ptr> stored(count);
    {
        thread_pool pool(8);
        for (size_t i = 0; i < count; ++i) {
            pool.submit([&stored, i] {
                try {
                    throw_origin(static_cast<int>(i));
                } catch (...) {
                    stored[i] = std::current_exception();
                }
            });
        }
        pool.wait_for(static_cast<int>(count));
    }
    EXPECT_EQ(unrecorded(), unrecorded_before);
    EXPECT_EQ(live_records(), live_before + count);
    size_t answered = 0;
    std::vector<void const* const*> origins;
    for (size_t i = 0; i < count; ++i) {
        void const* const object = callsnap::detail::thrown_object_of(stored[i]);
        void const* const* const origin = zelnor_callsnap_origin_of_object(object);
        bool const right = origin != nullptr && function_of(origin[0]) == address_of(&throw_origin)
            && static_cast<origin_error const*>(object)->payload == static_cast<int>(i);
        answered += right ? 1 : 0;
        origins.push_back(origin);
    }
    EXPECT_EQ(answered, count);
    std::sort(origins.begin(), origins.end());
    EXPECT_EQ(std::unique(origins.begin(), origins.end()), origins.end()) << "two exceptions share a record";
    stored.clear();
    EXPECT_EQ(live_records(), live_before) << "records outlive their exceptions";
}

// With no memory left the runtime still throws (from its emergency pool): the
// exception flies and is caught, its origin answers empty, and it is counted.
TEST(Origin, WithoutMemoryTheExceptionFliesUnrecorded)
{
    if (!heap_watch_can_fail())
        GTEST_SKIP() << "a sanitizer or valgrind owns malloc, so it cannot be made to fail";
    size_t const unrecorded_before = unrecorded();
    size_t const live_before = live_records();
    int payload = 0;
    void const* const* origin = nullptr;
    starve_this_thread(true);
    try {
        throw_int(); // an int: building the exception itself allocates nothing
    } catch (int thrown) {
        starve_this_thread(false);
        payload = thrown;
        origin = zelnor_callsnap_origin_of_current_exception();
    }
    starve_this_thread(false);
    EXPECT_EQ(payload, 7);
    EXPECT_EQ(origin, nullptr);
    EXPECT_EQ(unrecorded(), unrecorded_before + 1);
    EXPECT_EQ(live_records(), live_before);
    try {
        throw_origin(13);
    } catch (origin_error const&) {
        EXPECT_NE(zelnor_callsnap_origin_of_current_exception(), nullptr) << "memory is back";
    }
}

TEST(Origin, RecordsLiveExactlyAsLongAsTheirExceptions)
{
    size_t const before = live_records();
    {
        std::exception_ptr const a = caught([] { throw_origin(9); });
        std::exception_ptr const b = make_here();
        std::exception_ptr const copy = a;
        EXPECT_EQ(live_records(), before + 2);
    }
    EXPECT_EQ(live_records(), before);

    // Many exceptions of every kind: neither records nor heap blocks grow.
    auto many = [] {
        for (int i = 0; i < 2000; ++i) {
            std::exception_ptr const p = caught([] { throw_origin(10); });
            (void)caught([&] { rethrow_here(p); });
            (void)caught(&throw_int);
            (void)caught(&call_vector_at);
            std::exception_ptr const made = make_here();
            (void)callsnap::hops_of(p);
        }
    };
    many(); // the runtime's first-use allocations
    ASSERT_TRUE(wait_until_no_other_threads());
    long const blocks = live_heap_blocks();
    many();
    ASSERT_TRUE(wait_until_no_other_threads());
    EXPECT_EQ(live_records(), before);
    // Exact over glibc's malloc, which hands freed blocks back at the same
    // addresses. A dead record's node stays in its address's bucket for
    // reuse, so an allocator that moves every block (a sanitizer's) adds
    // nodes for new buckets; there its leak check stands in.
    if (heap_watch_can_fail()) {
        EXPECT_EQ(live_heap_blocks(), blocks);
    }
}

#if ORIGIN_WITH_ONTHROW
TEST(Origin, SameFramesAsTheThrowCapture)
{
    try {
        throw_origin(11);
    } catch (origin_error const&) {
        void const* const* const origin = zelnor_callsnap_origin_of_current_exception();
        void const* const* const capture = zelnor_callsnap_impl_current_exception_callsnap();
        ASSERT_NE(origin, nullptr);
        ASSERT_NE(capture, nullptr);
        size_t i = 0;
        for (; capture[i] != nullptr && origin[i] != nullptr; ++i)
            EXPECT_EQ(origin[i], capture[i]) << "frame " << i;
        EXPECT_EQ(origin[i], capture[i]) << "lengths differ at " << i;
    }
}
#endif
