// collect() on x86-64 and i386 Linux: the recipe walk in x86's terms. The
// return address lies just below the CFA (the call pushed it), the CFA is
// the stack or frame pointer plus a constant, or in a function that
// realigns its stack a word read below the frame pointer, and the caller's
// frame pointer is unchanged or saved a few words below the CFA.
#include <stdint.h>

#include "platform/config.h"
#include "walk/cfi_reader.h"
#include "walk/packed_recipe.h"

namespace zelnor {
namespace callsnap {
namespace detail {
namespace {

#if defined(__x86_64__)
constexpr cfi_machine this_machine = x86_64_cfi;
#else
constexpr cfi_machine this_machine = i386_cfi;
#endif

// A slot keys a return address by all its bits: every x86 user code address
// lies below 2^47 (the 5-level paging hint).
constexpr unsigned recipe_key_shift = 0;
constexpr unsigned recipe_key_bits = 47;

// Packed recipe, 17 bits. Bits 0-1: the CFA rule. Bits 6-16: the CFA offset
// in words, below the frame pointer for a loaded CFA. Bits 2-5: k, where
// the caller's frame pointer lies: 0 unchanged, else CFA - k words; with a
// loaded CFA it must lie at FP + 0, and k is 0. The return address lies at
// CFA - 1 word.
constexpr unsigned packed_recipe_bits = 17;
constexpr unsigned fp_slot_shift = 2;
constexpr uint64_t fp_slot_limit = 16;
constexpr unsigned cfa_words_shift = 6;
constexpr uint64_t cfa_words_limit = 1u << 11;

// The packed form of a recipe, or 0 if it does not fit.
uint64_t pack(frame_recipe const& recipe)
{
    intptr_t const w = static_cast<intptr_t>(word);
    if (recipe.kind != recipe_kind::step)
        return pack_special(recipe);
    // Offsets are bounded before they are negated: any word may come from
    // the frame description.
    intptr_t const cfa_limit = static_cast<intptr_t>(cfa_words_limit) * w;
    if (recipe.ra_offset != -w || recipe.cfa_offset % w != 0 || recipe.cfa_offset <= -cfa_limit
        || recipe.cfa_offset >= cfa_limit)
        return 0;
    bool const loaded = recipe.cfa == cfa_rule::load_fp_plus;
    intptr_t const cfa_words = (loaded ? -recipe.cfa_offset : recipe.cfa_offset) / w;
    if (cfa_words < 0)
        return 0;
    uint64_t fp_slot = 0;
    if (loaded) {
        if (recipe.fp != fp_rule::at_fp_plus || recipe.fp_offset != 0)
            return 0;
    } else if (recipe.fp == fp_rule::at_fp_plus) {
        return 0;
    } else if (recipe.fp == fp_rule::at_cfa_plus) {
        if (recipe.fp_offset >= 0 || recipe.fp_offset % w != 0
            || recipe.fp_offset <= -static_cast<intptr_t>(fp_slot_limit) * w)
            return 0;
        fp_slot = static_cast<uint64_t>(-recipe.fp_offset / w);
    }
    return static_cast<uint64_t>(recipe.cfa) | fp_slot << fp_slot_shift
        | static_cast<uint64_t>(cfa_words) << cfa_words_shift;
}

CALLSNAP_ALWAYS_INLINE frame_recipe unpack(uint64_t packed)
{
    intptr_t const w = static_cast<intptr_t>(word);
    frame_recipe recipe;
    if (unpack_special(packed, recipe))
        return recipe;
    recipe.kind = recipe_kind::step;
    recipe.cfa = static_cast<cfa_rule>(packed & 3);
    intptr_t const cfa_words = static_cast<intptr_t>(packed >> cfa_words_shift);
    intptr_t const fp_slot = static_cast<intptr_t>((packed >> fp_slot_shift) % fp_slot_limit);
    recipe.ra_offset = -w;
    if (recipe.cfa == cfa_rule::load_fp_plus) {
        recipe.cfa_offset = -cfa_words * w;
        recipe.fp = fp_rule::at_fp_plus;
        recipe.fp_offset = 0;
    } else {
        recipe.cfa_offset = cfa_words * w;
        recipe.fp = fp_slot == 0 ? fp_rule::unchanged : fp_rule::at_cfa_plus;
        recipe.fp_offset = -fp_slot * w;
    }
    return recipe;
}

// Return addresses are stored as they are.
CALLSNAP_ALWAYS_INLINE uintptr_t plain_return_address(uintptr_t stored)
{
    return stored;
}

} // namespace
} // namespace detail
} // namespace callsnap
} // namespace zelnor

#include "walk/collect_fasttrace-inl.h"
