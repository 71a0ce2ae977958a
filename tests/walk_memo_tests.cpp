// collect()'s stack memo: walks that take frames from the previous walk give
// exactly what the recipe walk without the memo and the unwinder give, over
// random call trees, on several threads, with a signal handler walking at
// any moment; and each check of the memo is needed. The walker's sources
// are compiled into this program, whose seam chooses the way of each walk.
#include <gtest/gtest.h>

#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <ucontext.h>

#include <array>
#include <iostream>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "walk_memo_shapes.h"
#include "zelnor/callsnap/frames.h"


namespace zelnor {
namespace callsnap {
namespace detail {
extern thread_local bool walk_seam_unwinder_only;
extern thread_local size_t walk_seam_fallbacks;
extern thread_local bool walk_seam_memo_off;
extern thread_local int walk_seam_memo_unchecked;
extern thread_local size_t walk_seam_memo_frames;
extern thread_local bool walk_seam_memo_always;
} // namespace detail
} // namespace callsnap
} // namespace zelnor

namespace cs = zelnor::callsnap::detail;

namespace {

constexpr size_t capacity = 512;
void const* const unwritten = reinterpret_cast<void const*>(uintptr_t{0x5a5a5a5a});

struct capture {
    std::array<void const*, capacity> frames;
    size_t count;
};

// With the memo, with it again (the whole stack repeats), with the recipes
// alone, with the unwinder alone.
enum way : int { memo, memo_again, recipes, unwinder, ways };

// The seam's settings, saved and restored around a walk, since a signal
// handler may walk in the middle of another.
struct seam_settings {
    bool unwinder_only;
    bool memo_off;
};

TEST_NOINLINE void collect_one_way(capture& c, int w, size_t max, size_t skip)
{
    seam_settings const saved = {cs::walk_seam_unwinder_only, cs::walk_seam_memo_off};
    cs::walk_seam_unwinder_only = w == unwinder;
    cs::walk_seam_memo_off = w == recipes || w == unwinder;
    c.frames.fill(unwritten);
    c.count = cs::this_thread_frames::collect(c.frames.data(), max, skip);
    cs::walk_seam_unwinder_only = saved.unwinder_only;
    cs::walk_seam_memo_off = saved.memo_off;
    TEST_NO_TAIL_CALL();
}

// Every way from one call site: a loop of unknown length keeps it one.
TEST_NOINLINE void capture_every_way(capture (&c)[ways], size_t max, size_t skip, int first_way = memo)
{
    int volatile last = ways;
    for (int w = first_way; w < last; ++w)
        collect_one_way(c[w], w, max, skip);
    TEST_NO_TAIL_CALL();
}

// Empty where a way agrees with the unwinder, else what differs.
std::string difference(capture const (&c)[ways], int first_way = memo)
{
    std::ostringstream out;
    capture const& truth = c[unwinder];
    for (int w = first_way; w < unwinder; ++w) {
        if (c[w].count != truth.count)
            out << "way " << w << ": count " << c[w].count << " against the unwinder's " << truth.count << "; ";
        for (size_t i = 0; i < capacity; ++i)
            if (c[w].frames[i] != truth.frames[i]) {
                out << "way " << w << ": frame " << i << " " << c[w].frames[i] << " (" << symbol_of(c[w].frames[i])
                    << ") against " << truth.frames[i] << " (" << symbol_of(truth.frames[i]) << "); ";
                break;
            }
    }
    return out.str();
}

bool same_frames(capture const& a, capture const& b)
{
    return a.count == b.count && a.frames == b.frames;
}

// --- Random call trees ----------------------------------------------------------

struct tally {
    size_t leaves = 0;
    size_t failures = 0;
    std::string first_failure;
};

void check_leaf(call_tree& tree, tally& t)
{
    // Mostly the whole stack; now and then a cut one, to end inside the
    // memo, or a max far past the buffer, which the stack never reaches.
    unsigned const pick = tree.next() % 8;
    size_t const max = pick < 2 ? 1 + tree.next() % 40 : pick == 2 ? SIZE_MAX : capacity;
    size_t const skip = tree.next() % 4;
    // Off the stack: a frame of 16 KiB is past what a cached recipe holds
    // on AArch64, whose compilers keep the CFA on SP in such a frame, and
    // the memo keeps only frames with cached recipes.
    static thread_local capture c[ways];
    capture_every_way(c, max, skip);
    ++t.leaves;
    std::string const d = difference(c);
    if (!d.empty() && t.failures++ == 0)
        t.first_failure = "max " + std::to_string(max) + ", skip " + std::to_string(skip) + ": " + d;
}

TEST_NOINLINE void descend_plain(call_tree& tree, int depth)
{
    continue_descent(tree, depth);
    TEST_NO_TAIL_CALL();
}

TEST_NOINLINE void descend_with_alloca(call_tree& tree, int depth)
{
    auto* volatile block = static_cast<char*>(__builtin_alloca(16 + tree.next() % 256));
    block[0] = 1;
    continue_descent(tree, depth);
    tree.sink += static_cast<unsigned>(block[0]);
    TEST_NO_TAIL_CALL();
}

// With a block of its own size as well, GCC keeps the caller's stack
// pointer in a word of the frame, which describes the CFA.
TEST_NOINLINE void descend_realigned(call_tree& tree, int depth)
{
    alignas(64) char volatile block[64];
    block[0] = 1;
    auto* volatile dynamic = static_cast<char*>(__builtin_alloca(8 + tree.next() % 64));
    dynamic[0] = 1;
    continue_descent(tree, depth);
    tree.sink += static_cast<unsigned>(block[0] + dynamic[0]);
    TEST_NO_TAIL_CALL();
}

// Through the C library's qsort, built without frame pointers.
thread_local call_tree* sorting_tree = nullptr;
thread_local int sorting_depth = 0;

TEST_NOINLINE void descend_through_qsort(call_tree& tree, int depth)
{
    call_tree* const outer_tree = sorting_tree;
    int const outer_depth = sorting_depth;
    sorting_tree = &tree;
    sorting_depth = depth;
    int values[] = {3, 1, 2};
    qsort(values, 3, sizeof values[0], [](void const* a, void const* b) {
        if (sorting_tree != nullptr) {
            call_tree* const t = sorting_tree;
            sorting_tree = nullptr; // once per sort
            continue_descent(*t, sorting_depth);
        }
        return *static_cast<int const*>(a) - *static_cast<int const*>(b);
    });
    sorting_tree = outer_tree;
    sorting_depth = outer_depth;
    TEST_NO_TAIL_CALL();
}

TEST_NOINLINE void descend_twice(call_tree& tree, int depth)
{
    continue_descent(tree, depth);
    continue_descent(tree, depth);
    TEST_NO_TAIL_CALL();
}

} // namespace

void continue_descent(call_tree& tree, int depth)
{
    if (tree.leaves_left == 0)
        return;
    if (depth >= tree.deepest) {
        --tree.leaves_left;
        tree.at_leaf();
        return;
    }
    switch (tree.next() % 8) {
    case 0:
    case 1: descend_plain(tree, depth + 1); break;
    case 2: descend_without_frame_pointer(tree, depth + 1); break;
    case 3: descend_with_alloca(tree, depth + 1); break;
    case 4: descend_realigned(tree, depth + 1); break;
    case 5: descend_through_qsort(tree, depth + 1); break;
    default: descend_twice(tree, depth + 1); break;
    }
    TEST_NO_TAIL_CALL();
}

namespace {

// `trees` trees from `seed`, each up to 90 frames deep with at most 64
// leaves; every leaf checks every way.
void walk_random_trees(uint64_t seed, int trees, tally& t)
{
    for (int i = 0; i < trees; ++i) {
        call_tree tree{seed * 1000003u + static_cast<uint64_t>(i), 0, 64, {}};
        tree.deepest = 4 + static_cast<int>(tree.next() % 87);
        tree.at_leaf = [&] { check_leaf(tree, t); };
        continue_descent(tree, 0);
    }
}

// Walks that took little from the memo make the next ones go without it for
// a while: these tests that count on it turn that off for their thread.
struct memo_always {
    memo_always() { cs::walk_seam_memo_always = true; }
    ~memo_always() { cs::walk_seam_memo_always = false; }
};

TEST(StackMemo, WalksRandomCallTreesAsTheUnwinderDoes)
{
    memo_always const always;
    size_t const taken_before = cs::walk_seam_memo_frames;
    tally t;
    walk_random_trees(1, 300, t);
    EXPECT_EQ(t.failures, 0u) << "of " << t.leaves << " leaves; first: " << t.first_failure;
    EXPECT_GT(t.leaves, 3000u);
    // The trees repeat their outer frames from leaf to leaf.
    EXPECT_GT(cs::walk_seam_memo_frames - taken_before, 10 * t.leaves);
}

// --- Threads, and a handler that walks at any moment --------------------------------

std::atomic<size_t> handler_walks{0};
std::atomic<size_t> handler_failures{0};
// The walks of the handler on this thread.
thread_local size_t volatile walks_here = 0;

#if defined(__i386__)
// The C library's code, where a handler on i386 does not walk: its
// hand-written string functions have call-frame information that is not
// right at every instruction, and the unwinder, which reads without bounds,
// can fault on what it then computes (docs/WALK.md).
uintptr_t libc_low = 0;
uintptr_t libc_high = 0;

int find_libc(dl_phdr_info* info, size_t, void*)
{
    if (info->dlpi_name == nullptr || strstr(info->dlpi_name, "/libc.so") == nullptr)
        return 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        ElfW(Phdr) const& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD || (segment.p_flags & PF_X) == 0)
            continue;
        libc_low = info->dlpi_addr + segment.p_vaddr;
        libc_high = libc_low + segment.p_memsz;
    }
    return 1;
}

bool interrupted_in_libc(void* context)
{
    uintptr_t const pc = static_cast<uintptr_t>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_EIP]);
    return pc >= libc_low && pc < libc_high;
}
#else
bool interrupted_in_libc(void*)
{
    return false;
}
#endif

TEST_NOINLINE void walk_in_handler(int, siginfo_t*, void* context)
{
    if (interrupted_in_libc(context))
        return;
    int const saved_errno = errno;
    capture c[ways];
    capture_every_way(c, capacity, 0);
    // Compared without allocating, as a handler must.
    for (int w = memo; w < unwinder; ++w)
        if (!same_frames(c[w], c[unwinder]))
            ++handler_failures;
    ++handler_walks;
    walks_here = walks_here + 1;
    errno = saved_errno;
    TEST_NO_TAIL_CALL();
}

TEST(StackMemo, WalksAsTheUnwinderOnFourThreadsWhileAHandlerWalksAnywhere)
{
#if defined(_LIBCPP_VERSION)
    GTEST_SKIP() << "this program's unwinder is LLVM's libunwind, which libc++ brings: a handler that interrupts "
                    "it waits for the lock of its frame cache, which the interrupted walk holds";
#endif
#if defined(__i386__)
    if (getenv("CALLSNAP_TEST_QEMU_USER") != nullptr)
        GTEST_SKIP() << "under qemu 7.2's user-mode emulation, qemu-i386 hands threads each other's thread-local "
                        "storage once a signal handler has run: threads and signals together cannot be tested there";
#elif defined(__aarch64__)
    if (getenv("CALLSNAP_TEST_QEMU_USER") != nullptr)
        GTEST_SKIP() << "under qemu 7.2's user-mode emulation on a host with many cores, qemu-aarch64 can leave a "
                        "busy worker's signal blocked and pending for good (seen on 15 cores: the workers never "
                        "took one, and the test never ended); the walk is checked on aarch64 without signals";
#endif
#if defined(__i386__)
    dl_iterate_phdr(find_libc, nullptr);
    ASSERT_NE(libc_high, 0u);
#endif
    struct sigaction action = {};
    action.sa_sigaction = walk_in_handler;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    struct sigaction previous;
    ASSERT_EQ(sigaction(SIGUSR2, &action, &previous), 0);

    // Each worker goes on until the handler has walked 40 times on it, so
    // it has walked in the middle of its walks whatever the timing.
    constexpr int workers = 4;
    constexpr size_t signals_each = 40;
    std::atomic<bool> running_each[workers] = {};
    std::atomic<int> running{workers};
    std::atomic<size_t> leaves{0};
    std::atomic<size_t> failures{0};
    std::string first_failure;
    std::vector<pthread_t> ids(workers);
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w)
        threads.emplace_back([&, w] {
            ids[static_cast<size_t>(w)] = pthread_self();
            running_each[w] = true;
            ++started;
            tally t;
            for (uint64_t round = 0; round < 20 || walks_here < signals_each; ++round)
                walk_random_trees(100 + static_cast<uint64_t>(w) * 7919 + round, 5, t);
            leaves += t.leaves;
            if (t.failures != 0 && failures.fetch_add(t.failures) == 0)
                first_failure = t.first_failure;
            running_each[w] = false;
            --running;
        });
    while (started.load() < workers)
        std::this_thread::yield();
    // A worker's thread stays until joined, so it can take a signal that
    // arrives as it finishes.
    for (size_t sent = 0; running.load() != 0; ++sent) {
        size_t const w = sent % workers;
        if (running_each[w].load())
            pthread_kill(ids[w], SIGUSR2);
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    for (std::thread& thread : threads)
        thread.join();
    sigaction(SIGUSR2, &previous, nullptr);

    EXPECT_EQ(failures.load(), 0u) << "of " << leaves.load() << " leaves; first: " << first_failure;
    EXPECT_EQ(handler_failures.load(), 0u) << "of " << handler_walks.load() << " walks in the handler";
    EXPECT_GE(handler_walks.load(), workers * signals_each);
}

// --- Each check is needed -----------------------------------------------------------

// One stack word changed between two walks from the same call site: the memo
// must not take the frames past it. With the check that guards that word
// left out, the memo walk gives the frames of before the change, which the
// unwinder no longer finds. Each change points the walk at a frame of zeros
// in the test's own frame, so that every walk ends there.
enum guarded_word : int { return_address = 1, saved_cfa = 2, saved_fp = 3 }; // the walker's numbering

struct mutation {
    guarded_word word;
    void** slot = nullptr;
    void* changed = nullptr;
    capture before[ways];
    capture after[ways];
};

TEST_NOINLINE void probe(mutation& m, int unchecked)
{
    capture_every_way(m.before, capacity, 0);
    if (m.slot == nullptr) {
        m.after[unwinder] = m.before[unwinder];
        return;
    }
    void* const original = *m.slot;
    *m.slot = m.changed;
    cs::walk_seam_memo_unchecked = unchecked;
    capture_every_way(m.after, capacity, 0);
    cs::walk_seam_memo_unchecked = 0;
    *m.slot = original;
    TEST_NO_TAIL_CALL();
}

// Changes the frame's return address to null, or its saved frame pointer to
// the frame of zeros.
TEST_NOINLINE void victim_with_frame_pointer(mutation& m, void** zeros, int unchecked)
{
    auto** const frame = static_cast<void**>(__builtin_frame_address(0));
    m.slot = m.word == return_address ? frame + 1 : frame;
    m.changed = m.word == return_address ? nullptr : zeros;
    probe(m, unchecked);
    TEST_NO_TAIL_CALL();
}

// A word of a frame, poisoned or not in a sanitizer build.
__attribute__((no_sanitize_address, no_sanitize_thread)) void* stack_word(void** address)
{
    return *address;
}

// A realigned frame with a block of its own size keeps its CFA in a word
// just below its frame pointer (with GCC): changed to one whose return
// address is null. Left unchanged (slot null) where no such word holds it.
TEST_NOINLINE void victim_realigned(mutation& m, void** zeros, int unchecked)
{
    alignas(64) char volatile block[64];
    block[0] = 0;
    auto* volatile dynamic = static_cast<char*>(__builtin_alloca(static_cast<size_t>(unchecked) + 8));
    dynamic[0] = block[0];
    auto** const frame = static_cast<void**>(__builtin_frame_address(0));
    m.slot = nullptr;
    for (int below = 1; below <= 8 && m.slot == nullptr; ++below) {
        // The CFA lies just above the realigned frame, above the return address.
        auto const word = reinterpret_cast<uintptr_t>(stack_word(frame - below));
        if (word > reinterpret_cast<uintptr_t>(frame) && word - reinterpret_cast<uintptr_t>(frame) <= 256
            && word % sizeof(void*) == 0 && stack_word(reinterpret_cast<void**>(word) - 1) == __builtin_return_address(0))
            m.slot = frame - below;
    }
    m.changed = zeros + 2;
    probe(m, unchecked);
    TEST_NO_TAIL_CALL();
}

// Its CFA comes from its frame pointer, which the victim saves: with a
// block of dynamic size, compilers that otherwise keep the CFA on the stack
// pointer (on AArch64) take it from the frame pointer too.
TEST_NOINLINE void holder(mutation& m, void** zeros, int unchecked)
{
    auto* volatile dynamic = static_cast<char*>(__builtin_alloca(static_cast<size_t>(unchecked) + 8));
    dynamic[0] = 0;
    if (m.word == saved_cfa)
        victim_realigned(m, zeros, unchecked);
    else
        victim_with_frame_pointer(m, zeros, unchecked);
    TEST_NO_TAIL_CALL();
}

TEST_NOINLINE void run_mutation(mutation& m, int unchecked)
{
    void* zeros[4] = {};
    holder(m, zeros, unchecked);
    TEST_NO_TAIL_CALL();
}

TEST(StackMemo, EachCheckIsNeeded)
{
    memo_always const always;
    struct {
        char const* word_name;
        guarded_word word;
    } const cases[] = {
        {"the return address", return_address},
        {"the saved frame pointer", saved_fp},
        {"the saved CFA of a realigned frame", saved_cfa},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.word_name);
        mutation checked{c.word, nullptr, nullptr, {}, {}};
        size_t const fallbacks_before = cs::walk_seam_fallbacks;
        run_mutation(checked, 0);
        // clang realigns from the frame pointer and keeps no CFA word, nor
        // does GCC's frame under the address sanitizer; the walker leaves
        // i386's realigned frames, which save more registers by
        // expressions, to the unwinder.
        char const* skipped = nullptr;
        if (checked.slot == nullptr || checked.after[unwinder].count >= checked.before[unwinder].count)
            skipped = "the compiler's frame keeps no such word";
        else if (cs::walk_seam_fallbacks != fallbacks_before)
            skipped = "the recipes leave this frame to the unwinder here";
        if (skipped != nullptr) {
            EXPECT_EQ(c.word, saved_cfa) << skipped;
            std::cout << "[ SKIPPED  ] " << c.word_name << ": " << skipped << "\n";
            continue;
        }
        EXPECT_EQ(difference(checked.before), "");
        EXPECT_EQ(difference(checked.after), "");

        mutation unchecked{c.word, nullptr, nullptr, {}, {}};
        run_mutation(unchecked, c.word);
        EXPECT_TRUE(same_frames(unchecked.after[unwinder], checked.after[unwinder]));
        EXPECT_FALSE(same_frames(unchecked.after[memo], unchecked.after[unwinder]))
            << "with the check left out, the memo walk still found the change";
    }
}

} // namespace
