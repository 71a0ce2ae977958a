// collect() on Linux through a cache of frame recipes: the walk, included by
// a machine's fragment (collect_fasttrace_<machine>-inl.h) after what is the
// machine's own: this_machine (its register numbering), the packed form of
// its recipes (pack, unpack, the key of a return address in a cache slot)
// and plain_return_address.
//
// The unwinder re-reads the call frame information of every frame on every
// walk. Nearly every frame steps the same simple way: the caller's frame
// address (CFA) is the stack or frame pointer plus a constant (on x86, in a
// function that realigns its stack, a word read below the frame pointer),
// the return address lies at a fixed place below the CFA, and the caller's
// frame pointer is either unchanged or saved at a fixed slot. Such a recipe
// is worked out once per return address (cfi_reader.h), kept in a fixed
// table of atomic words (recipe_cache-inl.h), and a walk then reads a few
// words per frame.
//
// Any frame the recipes cannot describe (signal frames, other expressions,
// unusual register rules, no frame description) sends the whole walk to the
// unwinder, so the addresses are the unwinder's: only recipes of objects
// that are never unloaded are cached (recipe_cache-inl.h), so none outlives
// its code. No allocation, no lock, no system call.
#include <stddef.h>
#include <stdint.h>

#include "walk/recipe_cache-inl.h"
#include "walk/unwinder_walk-inl.h"
#include "walk/stack_memo-inl.h"

namespace zelnor {
namespace callsnap {
namespace detail {

#ifdef CALLSNAP_WALK_SEAM
// Test programs that compile the walker in can send every walk to the
// unwinder, to compare, and see how often the recipes gave way to it.
thread_local bool walk_seam_unwinder_only = false;
thread_local size_t walk_seam_fallbacks = 0;
#endif

namespace {

// --- The walk -------------------------------------------------------------------

// The registers a recipe reads, in the frame whose return address is `ip`.
struct frame_registers {
    uintptr_t ip;
    uintptr_t sp;
    uintptr_t fp;
};

// The memo's checks read words where the previous walk's frames were, which
// a sanitizer build may have poisoned since as another frame's padding:
// readable stack all the same.
__attribute__((no_sanitize_address)) uintptr_t load_word(uintptr_t address)
{
    return *reinterpret_cast<uintptr_t const*>(address);
}

// A caller's frame lies above its callee's, and no frame this walk steps
// is larger than this; bigger ones are left to the unwinder.
constexpr uintptr_t largest_frame_bytes = uintptr_t{1} << 20;

bool on_stack_above(uintptr_t address, uintptr_t sp)
{
    return address >= sp && address - sp <= largest_frame_bytes;
}

// The frames a walk reports: `skip` more to pass over, then up to `max`.
struct walk_output {
    void const** out;
    size_t max;
    size_t skip;
    size_t stored;
};

// Reports one frame; false once the output is full.
CALLSNAP_ALWAYS_INLINE bool report(walk_output& output, uintptr_t ip)
{
    if (output.skip != 0) {
        --output.skip;
        return true;
    }
    output.out[output.stored++] = reinterpret_cast<void const*>(ip);
    return output.stored != output.max;
}

// A recipe read from the code's own frame description reads only words of
// the frame it steps, unless the stack does not follow that description.
// So the CFA, and the frame pointer wherever it is read from, must lie above
// this frame's stack pointer and at most 1 MiB above it, or the unwinder
// walks. With the small offsets of a cached recipe, every word read then lies
// between 2047 words below and 1 MiB above that stack pointer. This bounds
// each step, not the walk: each step raises the stack pointer, so a misled
// walk can read past the top of the thread's stack, which faults where
// nothing is mapped. False when the unwinder must step the frame.
// `return_word` gets the return address as the stack holds it (signed,
// where the machine signs them).
CALLSNAP_ALWAYS_INLINE bool step(frame_registers& frame, frame_recipe const& recipe, uintptr_t& return_word)
{
    bool const needs_fp = recipe.cfa != cfa_rule::sp_plus || recipe.fp == fp_rule::at_fp_plus;
    if (needs_fp && !on_stack_above(frame.fp, frame.sp))
        return false;
    uintptr_t const cfa = recipe.cfa == cfa_rule::sp_plus ? frame.sp + recipe.cfa_offset
        : recipe.cfa == cfa_rule::fp_plus                 ? frame.fp + recipe.cfa_offset
                                                           : load_word(frame.fp + recipe.cfa_offset);
    if (cfa == frame.sp || !on_stack_above(cfa, frame.sp))
        return false;
    return_word = load_word(cfa + recipe.ra_offset);
    frame.ip = plain_return_address(return_word);
    if (recipe.fp != fp_rule::unchanged)
        frame.fp = load_word((recipe.fp == fp_rule::at_cfa_plus ? cfa : frame.fp) + recipe.fp_offset);
    frame.sp = cfa;
    return true;
}

#include "walk/memo_walk-inl.h"

// The walks with and without the memo, each a function of its own: the one
// without compiles the same whether or not the other is built beside it (in
// one function, the memo's code took registers from its every frame and moved
// its blocks). Their arguments all travel in registers; the memo is the
// thread's, which enter_memo has just given the walk.
CALLSNAP_NOINLINE size_t walk_holding_memo(uintptr_t ip, uintptr_t sp, uintptr_t fp, void const** out, size_t max,
                                           size_t skip)
{
    stack_memo* const memo = this_thread_memo;
    walk_output output = {out, max, skip, 0};
    size_t const stored = walk_with_memo<true>(memo, {ip, sp, fp}, output);
    leave_memo(memo);
    return stored;
}

CALLSNAP_NOINLINE size_t walk_without_memo(uintptr_t ip, uintptr_t sp, uintptr_t fp, void const** out, size_t max,
                                           size_t skip)
{
    walk_output output = {out, max, skip, 0};
    return walk_with_memo<false>(nullptr, {ip, sp, fp}, output);
}

// Walks from `frame` with the recipes, and with the thread's memo where it
// has one. Returns -1 when the unwinder must walk.
size_t walk_with_recipes(frame_registers frame, void const** out, size_t max, size_t skip)
{
    if (enter_memo(reinterpret_cast<uintptr_t>(__builtin_frame_address(0))) != nullptr)
        return walk_holding_memo(frame.ip, frame.sp, frame.fp, out, max, skip);
    return walk_without_memo(frame.ip, frame.sp, frame.fp, out, max, skip);
}

// Called by collect alone, and starts in collect's frame: the return address
// into collect is the first frame, as it is the unwinder's first one when
// collect calls it. Built with frame pointers (the whole library is), so this
// frame holds collect's frame pointer at its base, and collect's stack pointer
// is this frame's CFA. The unwinder, started here, first reports this frame:
// one more to skip.
CALLSNAP_NOINLINE size_t walk(void const** out, size_t max, size_t skip) noexcept
{
    if (max == 0)
        return 0;
#ifdef CALLSNAP_WALK_SEAM
    if (!walk_seam_unwinder_only) {
#endif
        frame_registers const collect_frame = {
            plain_return_address(reinterpret_cast<uintptr_t>(__builtin_return_address(0))),
            reinterpret_cast<uintptr_t>(__builtin_dwarf_cfa()),
            load_word(reinterpret_cast<uintptr_t>(__builtin_frame_address(0))),
        };
        size_t const stored = walk_with_recipes(collect_frame, out, max, skip);
        if (stored != static_cast<size_t>(-1))
            return stored;
#ifdef CALLSNAP_WALK_SEAM
        ++walk_seam_fallbacks;
    }
#endif
    return collect_with_unwinder(out, max, skip == static_cast<size_t>(-1) ? skip : skip + 1);
}

} // namespace

// One call, not a jump, so this frame stays on the stack for the walk.
CALLSNAP_NOINLINE size_t this_thread_frames::collect(void const** out, size_t max, size_t skip) noexcept
{
    size_t const stored = walk(out, max, skip);
    CALLSNAP_NO_TAIL_CALL();
    return stored;
}

} // namespace detail
} // namespace callsnap
} // namespace zelnor
