// The stack memo of the fast trace: per thread, the frames of its previous
// walk with what stepped each of them, so that the part of the stack that
// did not change since is checked rather than walked again.
//
// An entry holds a frame's registers (ip, sp, fp) and the packed recipe that
// stepped it (recipe_cache-inl.h). Stepping a frame is a function of those
// and of at most three stack words: the return address below the caller's
// CFA, the caller's frame pointer where the recipe restores it, and the
// saved CFA of a realigned frame. So when a walk reaches a frame equal to an
// entry, and each of those words still holds what the next entry says, the
// next entry is what stepping would give, and so on outward: the walk takes
// the entries as they are and stops checking at the first word that
// changed, from where it steps as usual. The checks read only addresses the
// memo knows, independent of each other.
//
// Memory: a thread holds one word of thread-local storage until its first
// walk, which takes a memo from a fixed pool (no allocation); the thread's
// end gives it back. Threads beyond the pool walk without one.
//
// Signals: a walk holds the memo while it reads or writes it, marked with
// the address of its own frame. A signal handler's walk that finds it held
// walks without it and changes nothing, so the interrupted walk goes on as
// if alone. A holder that a handler jumped out of is gone: the first walk
// from a frame no deeper than the holder's, on the same stack (not on a
// signal handler's alternate stack, the one case where a live holder can lie
// below), empties the memo and takes it.
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>

namespace zelnor {
namespace callsnap {
namespace detail {

// The benchmark builds the walker once more without the memo, to compare.
#ifndef CALLSNAP_WALK_MEMO
#  define CALLSNAP_WALK_MEMO 1
#endif

#ifdef CALLSNAP_WALK_SEAM
// Test programs that compile the walker in can walk without the memo, and
// leave out one of its checks to show that it is needed.
thread_local bool walk_seam_memo_off = false;
thread_local int walk_seam_memo_unchecked = 0; // a memo_check, or 0
thread_local size_t walk_seam_memo_frames = 0; // frames taken from the memo
thread_local bool walk_seam_memo_always = false; // no back-off
#endif

namespace {

// Which word a pair holds, in the low bits of its address.
enum memo_check : uintptr_t { check_return_address = 1, check_saved_cfa = 2, check_saved_fp = 3 };
constexpr uintptr_t check_bits = 3;
// Only the tests' seam reads the tag; elsewhere addresses are kept plain.
#ifdef CALLSNAP_WALK_SEAM
constexpr uintptr_t pair_tag_bits = check_bits;
#else
constexpr uintptr_t pair_tag_bits = 0;
#endif

struct memo_frame {
    uintptr_t ip; // 0: the walk ended on stepping the frame before this one
    uintptr_t sp;
    uintptr_t fp;
    uint32_t recipe; // packed, as the cache holds it
    // The step of this frame read the pairs from the pairs_end of the frame
    // before it (the next one outward) up to this one.
    uint32_t pairs_end;
};

// A stack word a step read and what it held.
struct memo_pair {
    uintptr_t address; // in test builds, with its memo_check in the low bits
    uintptr_t value;
};

// Frames per buffer: the innermost ones of deeper walks are kept. A step
// reads at most three words.
constexpr uint32_t memo_frames = 256;
constexpr uint32_t memo_pairs = 3 * memo_frames;

// A walk's frames outermost first, with the pairs of their steps.
struct memo_buffer {
    memo_frame frames[memo_frames];
    memo_pair pairs[memo_pairs];
};

struct stack_memo {
    // The frame of the walk using the memo, or 0. A signal fence orders it
    // with the rest.
    volatile uintptr_t holder;
    // The current frames are buffers[current].frames[low, high).
    uint32_t current;
    uint32_t low;
    uint32_t high;
    // After walks that took fewer frames from the memo than they stepped,
    // or took them in short runs, this many walks go without it, twice as
    // many after each such walk: a stack that never repeats pays for keeping
    // the memo only now and then. Read before anything else of the memo.
    uint32_t walks_without;
    uint32_t backoff;
    memo_buffer buffers[2];
};

constexpr uint32_t longest_backoff = 256;

constexpr unsigned memo_pool_slots = 64;
stack_memo memo_pool[memo_pool_slots];
std::atomic<uint64_t> memo_pool_taken{0};
static_assert(std::atomic<uint64_t>::is_always_lock_free, "taking a memo must not lock");

// What a thread's pointer holds besides a memo of the pool.
stack_memo* const memo_untried = nullptr;
stack_memo* const memo_retired = reinterpret_cast<stack_memo*>(uintptr_t{1});

// One word, a multiple of its alignment: glibc reclaims a library's static
// thread-local block at dlclose without the padding it added at dlopen, so a
// block of any other size leaks that padding on every load and unload.
__thread stack_memo* this_thread_memo __attribute__((tls_model("initial-exec"))) = memo_untried;

// glibc keeps the values of its first 32 keys in the thread itself: setting
// one of those allocates nothing. With a later key the memo stays unused.
constexpr unsigned keys_without_allocation = 32;
pthread_key_t memo_key;
bool memo_key_usable = false;

void give_back(stack_memo* memo)
{
    uint64_t const bit = uint64_t{1} << (memo - memo_pool);
    memo_pool_taken.fetch_and(~bit, std::memory_order_release);
}

void give_back_at_thread_end(void* memo)
{
    this_thread_memo = memo_retired;
    give_back(static_cast<stack_memo*>(memo));
}

// A forked child has only the thread that forked.
void keep_only_this_threads_memo()
{
    stack_memo* const own = this_thread_memo;
    bool const has_own = own != memo_untried && own != memo_retired;
    memo_pool_taken.store(has_own ? uint64_t{1} << (own - memo_pool) : 0, std::memory_order_relaxed);
}

__attribute__((constructor)) void start_memos()
{
    if (pthread_key_create(&memo_key, give_back_at_thread_end) != 0)
        return;
    memo_key_usable = static_cast<unsigned>(memo_key) < keys_without_allocation;
    pthread_atfork(nullptr, nullptr, keep_only_this_threads_memo);
}

__attribute__((destructor)) void stop_memos()
{
    if (memo_key_usable)
        pthread_key_delete(memo_key);
    memo_key_usable = false;
}

CALLSNAP_NOINLINE stack_memo* take_memo()
{
    if (!memo_key_usable)
        return nullptr;
    uint64_t taken = memo_pool_taken.load(std::memory_order_relaxed);
    while (~taken != 0) {
        unsigned const slot = static_cast<unsigned>(__builtin_ctzll(~taken));
        uint64_t const bit = uint64_t{1} << slot;
        if (memo_pool_taken.compare_exchange_weak(taken, taken | bit, std::memory_order_acquire)) {
            stack_memo* const memo = &memo_pool[slot];
            memo->holder = 0;
            memo->low = memo->high = 0;
            memo->walks_without = memo->backoff = 0;
            if (pthread_setspecific(memo_key, memo) != 0) {
                give_back(memo);
                return nullptr;
            }
            this_thread_memo = memo;
            return memo;
        }
    }
    return nullptr; // every memo taken: tried again at the next walk
}

bool backs_off()
{
#ifdef CALLSNAP_WALK_SEAM
    return !walk_seam_memo_always;
#else
    return true;
#endif
}

bool on_alternate_signal_stack()
{
    stack_t stack;
    return sigaltstack(nullptr, &stack) == 0 && (stack.ss_flags & SS_ONSTACK) != 0;
}

// The calling thread's memo, held by this walk, whose own frame is at `me`;
// or null when this walk goes without one.
stack_memo* enter_memo(uintptr_t me)
{
#if !CALLSNAP_WALK_MEMO
    return nullptr;
#endif
#ifdef CALLSNAP_WALK_SEAM
    if (walk_seam_memo_off)
        return nullptr;
#endif
    stack_memo* memo = this_thread_memo;
    if (memo == memo_retired)
        return nullptr;
    if (memo == memo_untried && (memo = take_memo()) == nullptr)
        return nullptr;
    // First, so that a walk that backs off reads one word of the memo. A
    // signal handler's walk may count one off while the walk it interrupted
    // holds the memo: the count only says how often the memo is tried.
    if (memo->walks_without != 0 && backs_off()) {
        --memo->walks_without;
        return nullptr;
    }
    uintptr_t const holder = memo->holder;
    if (holder != 0) {
        // A walk this one interrupted (a signal handler) lies above it on
        // the same stack, or this runs on the handler's alternate stack. Else
        // a handler jumped out of the holder, perhaps half-way through
        // writing the memo.
        if (me < holder || on_alternate_signal_stack())
            return nullptr;
        memo->low = memo->high = 0;
    }
    memo->holder = me;
    CALLSNAP_SIGNAL_FENCE();
    return memo;
}

// Shorter runs of frames taken from the memo cost more to check and keep
// than stepping them would.
constexpr uint32_t shortest_paying_run = 4;

// Counts a walk that took `taken` frames from the memo in `runs` runs, and
// stepped `stepped`.
void count_memo_walk(stack_memo* memo, uint32_t taken, uint32_t stepped, uint32_t runs)
{
    if ((taken >= stepped && taken >= shortest_paying_run * runs) || !backs_off()) {
        memo->backoff = 0;
        return;
    }
    memo->backoff = memo->backoff == 0 ? 1 : memo->backoff < longest_backoff ? 2 * memo->backoff : longest_backoff;
    memo->walks_without = memo->backoff;
}

void leave_memo(stack_memo* memo)
{
    CALLSNAP_SIGNAL_FENCE();
    memo->holder = 0;
}

} // namespace
} // namespace detail
} // namespace callsnap
} // namespace zelnor
