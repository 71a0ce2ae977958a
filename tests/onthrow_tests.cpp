// Real C++ throws through the throw-capture library linked by this program.
#include <gtest/gtest.h>

#include <cxxabi.h>
#include <setjmp.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "heap_watch.h"
#include "test_support.h"
#include "zelnor/callsnap/frames.h"
#include "zelnor/callsnap/onthrow.h"

void thrower_library_throw();

constexpr size_t buffer_slots = 4096 / sizeof(void const*);

struct error_a {
    int payload;
};
struct error_b {
    int payload;
};

// The throwing functions: each is the one frame the trace must show.
[[noreturn]] TEST_NOINLINE void throw_a() { throw error_a{1}; }
[[noreturn]] TEST_NOINLINE void throw_b() { throw error_b{2}; }
[[noreturn]] TEST_NOINLINE void throw_uncaught() { throw error_a{5}; }
TEST_NOINLINE void call_vector_at() { std::vector<int>().at(3); TEST_NO_TAIL_CALL(); }
TEST_NOINLINE void call_stoi() { (void)std::stoi("not a number"); TEST_NO_TAIL_CALL(); }
TEST_NOINLINE void call_thrower_library() { thrower_library_throw(); TEST_NO_TAIL_CALL(); }
TEST_NOINLINE void rethrow_unthrown()
{
    std::rethrow_exception(std::make_exception_ptr(error_a{3}));
}
TEST_NOINLINE void get_broken_future()
{
    std::promise<int> promise;
    promise.set_exception(std::make_exception_ptr(error_b{4}));
    promise.get_future().get();
    TEST_NO_TAIL_CALL();
}

TEST_NOINLINE void get_async_future()
{
    // Thrown on another thread, stored, and rethrown here.
    std::async(std::launch::async, [] { throw error_b{6}; }).get();
    TEST_NO_TAIL_CALL();
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion" // it ends in a throw
TEST_NOINLINE void throw_deep(int depth)
{
    if (depth == 0)
        throw_a();
    else
        throw_deep(depth - 1);
    TEST_NO_TAIL_CALL();
}
#pragma GCC diagnostic pop

namespace {

std::vector<void const*> current_trace()
{
    std::vector<void const*> frames;
    void const* const* buffer = zelnor_callsnap_impl_current_exception_callsnap();
    if (buffer == nullptr)
        return frames;
    for (size_t i = 0; i < buffer_slots && buffer[i] != nullptr; ++i)
        frames.push_back(buffer[i]);
    return frames;
}

// Index of the first frame inside `function`, or -1.
template <typename F>
long position_of(std::vector<void const*> const& frames, F* function)
{
    for (size_t i = 0; i < frames.size(); ++i) {
        if (function_of(frames[i]) == address_of(function))
            return static_cast<long>(i);
    }
    return -1;
}

unsigned char& capture_switch() { return *zelnor_callsnap_impl_ref_capture_callsnaps_at_throw(); }

class RealThrows : public ::testing::Test {
protected:
    void SetUp() override { capture_switch() = 1; }
    void TearDown() override { capture_switch() = 1; }
};

// No frame of the library lies between the throw and the trace, in either
// configuration: the first frame is the thrower's call of the runtime.
TEST_F(RealThrows, TraceStartsAtTheThrower)
{
    try {
        throw_a();
    } catch (error_a const&) {
        std::vector<void const*> const frames = current_trace();
        ASSERT_EQ(position_of(frames, &throw_a), 0) << (frames.empty() ? "no trace" : symbol_of(frames[0]));
    }
}

TEST_F(RealThrows, NestedThrowsAnswerInnerThenOuterAgain)
{
    try {
        throw_a();
    } catch (error_a const&) {
        void const* const* const a = zelnor_callsnap_impl_current_exception_callsnap();
        ASSERT_NE(a, nullptr);
        try {
            throw_b();
        } catch (error_b const&) {
            std::vector<void const*> const b = current_trace();
            EXPECT_GE(position_of(b, &throw_b), 0);
            EXPECT_LT(position_of(b, &throw_a), 0);
        }
        EXPECT_EQ(zelnor_callsnap_impl_current_exception_callsnap(), a);
        EXPECT_GE(position_of(current_trace(), &throw_a), 0);
    }
    EXPECT_EQ(zelnor_callsnap_impl_current_exception_callsnap(), nullptr);
}

TEST_F(RealThrows, RethrowsKeepTheFirstThrowsTrace)
{
    struct kase {
        char const* what;
        void (*rethrow)();
    };
    kase const cases[] = {
        {"throw;", [] { throw; }},
        {"rethrow_exception of the handled object", [] { std::rethrow_exception(std::current_exception()); }},
    };
    for (kase const& c : cases) {
        try {
            try {
                throw_a();
            } catch (error_a const&) {
                c.rethrow();
            }
        } catch (error_a const&) {
            EXPECT_GE(position_of(current_trace(), &throw_a), 0) << c.what;
        }
    }
}

TEST_F(RealThrows, ThrowsFromEverywhereAreRecorded)
{
    struct kase {
        char const* what;
        void (*call)();
    };
    kase const cases[] = {
        {"this program", &throw_b},
        {"another shared library", &call_thrower_library},
        {"libstdc++: vector::at", &call_vector_at},
        {"libstdc++: stoi", &call_stoi},
        {"rethrow_exception of a never-thrown exception_ptr", &rethrow_unthrown},
        {"future::get", &get_broken_future},
        {"future::get of another thread's throw", &get_async_future},
    };
    for (kase const& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.what << " did not throw";
        } catch (...) {
            std::vector<void const*> const frames = current_trace();
            long const at = position_of(frames, c.call);
            EXPECT_GE(at, 0) << c.what;
            EXPECT_LE(at, 8) << c.what << ": the caller should be among the first frames";
        }
    }
}

// A trace starts at the caller of std::rethrow_exception with either runtime:
// libc++'s own rethrow_exception frame (it calls libc++abi's entry point,
// which is what the library sees) is left out, as libstdc++ has none.
TEST_F(RealThrows, RethrowStartsAtTheCallerOfRethrowException)
{
    for (int i = 0; i < 2; ++i) {
        try {
            rethrow_unthrown();
        } catch (error_a const&) {
            EXPECT_EQ(position_of(current_trace(), &rethrow_unthrown), 0) << "round " << i;
        }
    }
}

TEST_F(RealThrows, ThrowInsideAnUnrecordedHandlerCutsTheTable)
{
    try {
        throw_a();
    } catch (error_a const&) {
        capture_switch() = 0;
        try {
            throw_b();
        } catch (error_b const&) {
            EXPECT_EQ(zelnor_callsnap_impl_current_exception_callsnap(), nullptr);
            capture_switch() = 1;
            try {
                throw_a();
            } catch (error_a const&) {
                EXPECT_GE(position_of(current_trace(), &throw_a), 0);
            }
        }
        EXPECT_EQ(zelnor_callsnap_impl_current_exception_callsnap(), nullptr) << "A's entry was cut";
    }
}

// A destructor that throws and catches while another exception unwinds
// through it: the unwinding exception is not handled yet, but still live, so
// its trace stays for its own catch clause.
struct catching_guard {
    std::vector<void const*>* inner;
    ~catching_guard()
    {
        try {
            throw_b();
        } catch (error_b const&) {
            *inner = current_trace();
        }
    }
};

TEST_NOINLINE void throw_through_guard(std::vector<void const*>* inner)
{
    catching_guard const guard{inner};
    throw_a();
}

TEST_NOINLINE void throw_through_two_guards(std::vector<void const*>* inner)
{
    catching_guard const outer{inner};
    try {
        catching_guard const guard{inner};
        throw_b();
    } catch (error_b const&) {
        // b unwound through a guard whose own throw and catch it outlived.
        EXPECT_GE(position_of(current_trace(), &throw_b), 0);
    }
    throw_a();
}

TEST_F(RealThrows, DestructorsThatCatchDuringUnwindingKeepTheOuterTrace)
{
    struct kase {
        char const* what;
        void (*thrower)(std::vector<void const*>*);
        bool inside_a_handler;
    };
    kase const cases[] = {
        {"one guard", &throw_through_guard, false},
        {"one guard, thrown inside another exception's handler", &throw_through_guard, true},
        {"a guard, then another after a caught exception", &throw_through_two_guards, false},
    };
    for (kase const& c : cases) {
        std::vector<void const*> inner;
        auto const check = [&] {
            try {
                c.thrower(&inner);
            } catch (error_a const&) {
                EXPECT_GE(position_of(current_trace(), &throw_a), 0) << c.what;
            }
            EXPECT_GE(position_of(inner, &throw_b), 0) << c.what << ": the destructor's own exception";
        };
        if (!c.inside_a_handler) {
            check();
            continue;
        }
        try {
            throw_b();
        } catch (error_b const&) {
            void const* const* const outer = zelnor_callsnap_impl_current_exception_callsnap();
            check();
            EXPECT_EQ(zelnor_callsnap_impl_current_exception_callsnap(), outer) << c.what;
        }
    }
}

// siglongjmp out of a catch clause never ends the handler: the runtime keeps
// the exception on its books (and leaks it), and each next throw happens
// inside that handler. The table must not grow with them.
sigjmp_buf longjmp_target;

TEST_NOINLINE void throw_and_jump_out_of_the_handler()
{
    try {
        throw_a();
    } catch (error_a const&) {
        siglongjmp(longjmp_target, 1);
    }
}

long heap_bytes_after_jumps(int jumps)
{
    for (volatile int i = 0; i < jumps; ++i) {
        if (sigsetjmp(longjmp_target, 0) == 0)
            throw_and_jump_out_of_the_handler();
    }
    return live_heap_bytes();
}

TEST_F(RealThrows, LongjmpOutOfHandlersKeepsTheTableBounded)
{
    if (!heap_watch_counts())
        GTEST_SKIP() << "the heap is not counted under valgrind";
    // On a thread of its own: the leaked handlers stay on its runtime
    // globals until it ends.
    constexpr int jumps = 10000;
    long warm = 0;
    long grown = 0;
    void const* const* last = nullptr;
    std::thread([] {}).join(); // the thread machinery's first-use blocks
    ASSERT_TRUE(wait_until_no_other_threads());
    long const blocks_before = live_heap_blocks();
    std::thread([&] {
        warm = heap_bytes_after_jumps(200);
        grown = heap_bytes_after_jumps(jumps) - warm;
        try {
            throw_a();
        } catch (error_a const&) {
            last = zelnor_callsnap_impl_current_exception_callsnap();
        }
        // Ends the leaked handlers, so the runtime frees their exceptions
        // and a leak checker sees none.
        for (int i = 0; i < 200 + jumps; ++i)
            __cxxabiv1::__cxa_end_catch();
    }).join();
    // The runtime's own leak is the exception, a few hundred bytes; an entry
    // of the table holds a 4 KiB buffer.
    EXPECT_LT(grown, jumps * 1024L) << "bytes per exception: " << grown / jumps;
    EXPECT_NE(last, nullptr) << "a throw in the last leaked handler is still recorded";
    ASSERT_TRUE(wait_until_no_other_threads());
    EXPECT_EQ(live_heap_blocks(), blocks_before) << "the handlers ended, the thread gave its table back";
}

// libstdc++ frees an exception when its handler ends and the next one is
// likely to land at the same address. A throw that is not recorded must not
// be answered with the dead exception's trace.
TEST_F(RealThrows, UnrecordedThrowAtAReusedAddressAnswersNull)
{
    void const* first = nullptr;
    try {
        throw_a();
    } catch (error_a const& e) {
        first = &e;
        ASSERT_NE(zelnor_callsnap_impl_current_exception_callsnap(), nullptr);
    }
    capture_switch() = 0;
    bool reused = false;
    try {
        throw_a();
    } catch (error_a const& e) {
        reused = &e == first;
        if (reused) {
            EXPECT_EQ(zelnor_callsnap_impl_current_exception_callsnap(), nullptr);
        }
    }
    if (!reused)
        GTEST_SKIP() << "the allocator gave the second exception a new address, so no dead entry shares it";
}

TEST_F(RealThrows, DeepThrowFillsTheWholeBuffer)
{
    try {
        throw_deep(static_cast<int>(buffer_slots) + 100);
    } catch (error_a const&) {
        void const* const* buffer = zelnor_callsnap_impl_current_exception_callsnap();
        ASSERT_NE(buffer, nullptr);
        for (size_t i = 0; i + 1 < buffer_slots; ++i)
            ASSERT_NE(buffer[i], nullptr) << "slot " << i;
        EXPECT_EQ(buffer[buffer_slots - 1], nullptr);
    }
}

TEST_F(RealThrows, SwitchBelongsToItsThread)
{
    unsigned char* const mine = zelnor_callsnap_impl_ref_capture_callsnaps_at_throw();
    *mine = 0;
    unsigned char* theirs = nullptr;
    unsigned char their_value = 0;
    bool their_trace = false;
    std::thread([&] {
        theirs = zelnor_callsnap_impl_ref_capture_callsnaps_at_throw();
        their_value = *theirs;
        EXPECT_EQ(zelnor_callsnap_impl_current_exception_callsnap(), nullptr);
        try {
            throw_a();
        } catch (error_a const&) {
            their_trace = zelnor_callsnap_impl_current_exception_callsnap() != nullptr;
        }
    }).join();
    EXPECT_NE(theirs, mine);
    EXPECT_EQ(their_value, 1);
    EXPECT_TRUE(their_trace);
    try {
        throw_b();
    } catch (error_b const&) {
        EXPECT_EQ(zelnor_callsnap_impl_current_exception_callsnap(), nullptr);
    }
}

TEST_F(RealThrows, EndingThreadsGiveTheirTablesBack)
{
    auto nested_throws = [] {
        try {
            throw_a();
        } catch (error_a const&) {
            try {
                throw_b();
            } catch (error_b const&) {
                ASSERT_NE(zelnor_callsnap_impl_current_exception_callsnap(), nullptr);
            }
        }
    };
    std::thread(nested_throws).join(); // warm up the thread machinery
    ASSERT_TRUE(wait_until_no_other_threads());
    long const before = live_heap_blocks();
    for (int i = 0; i < 20; ++i)
        std::thread(nested_throws).join();
    ASSERT_TRUE(wait_until_no_other_threads());
    EXPECT_EQ(live_heap_blocks(), before) << "threads that threw";
    for (int i = 0; i < 20; ++i)
        std::thread([] {}).join();
    ASSERT_TRUE(wait_until_no_other_threads());
    EXPECT_EQ(live_heap_blocks(), before) << "threads that never threw";
}

// An uncaught throw calls the terminate handler on top of the throw's own
// stack, as a debugger would see it: the thrower must call the runtime
// directly, with no frame of the library left between them.
void terminate_checking_the_stack()
{
    void const* frames[64];
    size_t const n = zelnor::callsnap::detail::this_thread_frames::collect(frames, 64, 0);
    bool thrower_seen = false;
    for (size_t i = 0; i < n; ++i) {
        Dl_info info{};
        if (dladdr(call_site_of(frames[i]), &info) != 0 && std::strstr(info.dli_fname, "zelnor_callsnap_onthrow") != nullptr) {
            std::fprintf(stderr, "frame %zu is the library's: %s\n", i, symbol_of(frames[i]).c_str());
            _exit(3);
        }
        thrower_seen = thrower_seen || function_of(frames[i]) == address_of(&throw_uncaught);
    }
    _exit(thrower_seen ? 0 : 4);
}

TEST(RealThrowsDeathTest, NoFrameOfTheLibraryStaysWhileAThrowUnwinds)
{
    EXPECT_EXIT(
        {
            std::set_terminate(terminate_checking_the_stack);
            // Uncaught on a thread of its own: nothing of the test around it
            // catches it.
            std::thread(throw_uncaught).join();
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
