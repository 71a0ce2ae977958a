// collect() on 64-bit ARM Linux: the recipe walk in AArch64's terms. A call
// leaves the return address in x30, which a function that calls saves in
// its frame, mostly in a frame record with the caller's x29 just below it:
// at the bottom of the frame (GCC) or at its top (clang). The CFA is SP or
// x29 plus a constant. A function built with pointer authentication
// (-mbranch-protection) signs x30 before saving it: every return address
// read from the stack is stripped of its signature before it is stored or
// compared, as the unwinder strips it.
#include <stdint.h>

#include "platform/config.h"
#include "walk/cfi_reader.h"
#include "walk/packed_recipe.h"

namespace zelnor {
namespace callsnap {
namespace detail {
namespace {

constexpr cfi_machine this_machine = aarch64_cfi;

// Instructions are 4-byte aligned, and user addresses lie below 2^48: a slot
// keys a return address by bits 2-47.
constexpr unsigned recipe_key_shift = 2;
constexpr unsigned recipe_key_bits = 46;

// Packed recipe, 18 bits. Bits 0-1: the CFA rule (SP or x29). Bits 2-11:
// the CFA offset in 16-byte units (SP is 16-byte aligned at every call, and
// compilers keep x29 so). Bits 12-16: where x30 was saved: bit 12 clear, at
// SP or x29 + n words (a record at the bottom of the frame); set, at CFA -
// (n + 1) words (at its top), n in bits 13-16. Bit 17: the caller's x29 was
// saved just below x30 (a frame record); clear, it is unchanged.
constexpr unsigned packed_recipe_bits = 18;
constexpr unsigned cfa_units_shift = 2;
constexpr intptr_t cfa_unit = 16;
constexpr intptr_t cfa_units_limit = 1 << 10;
constexpr uint64_t ra_from_cfa = 1u << 12;
constexpr unsigned ra_words_shift = 13;
constexpr intptr_t ra_words_limit = 16;
constexpr uint64_t fp_below_ra = 1u << 17;

// The packed form of a recipe, or 0 if it does not fit.
uint64_t pack(frame_recipe const& recipe)
{
    intptr_t const w = static_cast<intptr_t>(word);
    if (recipe.kind != recipe_kind::step)
        return pack_special(recipe);
    // Offsets are bounded before they are added: any word may come from the
    // frame description.
    if (recipe.cfa == cfa_rule::load_fp_plus || recipe.cfa_offset <= 0 || recipe.cfa_offset % cfa_unit != 0
        || recipe.cfa_offset >= cfa_units_limit * cfa_unit || recipe.ra_offset % w != 0
        || recipe.ra_offset <= -cfa_units_limit * cfa_unit || recipe.ra_offset >= ra_words_limit * w)
        return 0;
    uint64_t packed = static_cast<uint64_t>(recipe.cfa)
        | static_cast<uint64_t>(recipe.cfa_offset / cfa_unit) << cfa_units_shift;
    intptr_t const ra_from_base = recipe.cfa_offset + recipe.ra_offset;
    if (ra_from_base >= 0 && ra_from_base < ra_words_limit * w)
        packed |= static_cast<uint64_t>(ra_from_base / w) << ra_words_shift;
    else if (recipe.ra_offset < 0 && recipe.ra_offset >= -ra_words_limit * w)
        packed |= ra_from_cfa | static_cast<uint64_t>(-recipe.ra_offset / w - 1) << ra_words_shift;
    else
        return 0;
    if (recipe.fp == fp_rule::at_cfa_plus && recipe.fp_offset == recipe.ra_offset - w)
        packed |= fp_below_ra;
    else if (recipe.fp != fp_rule::unchanged)
        return 0;
    return packed;
}

CALLSNAP_ALWAYS_INLINE frame_recipe unpack(uint64_t packed)
{
    intptr_t const w = static_cast<intptr_t>(word);
    frame_recipe recipe;
    if (unpack_special(packed, recipe))
        return recipe;
    recipe.kind = recipe_kind::step;
    recipe.cfa = static_cast<cfa_rule>(packed & 3);
    recipe.cfa_offset = static_cast<intptr_t>((packed >> cfa_units_shift) % cfa_units_limit) * cfa_unit;
    intptr_t const ra_words = static_cast<intptr_t>((packed >> ra_words_shift) % ra_words_limit);
    recipe.ra_offset = (packed & ra_from_cfa) != 0 ? -(ra_words + 1) * w : ra_words * w - recipe.cfa_offset;
    recipe.fp = (packed & fp_below_ra) != 0 ? fp_rule::at_cfa_plus : fp_rule::unchanged;
    recipe.fp_offset = (packed & fp_below_ra) != 0 ? recipe.ra_offset - w : 0;
    return recipe;
}

// A return address as stored, with its signature (if any) stripped: xpaclri
// (hint #7, a no-op on cores without pointer authentication) works on x30
// alone. Plain addresses pass unchanged, so no signing state is needed.
CALLSNAP_ALWAYS_INLINE uintptr_t plain_return_address(uintptr_t stored)
{
    uintptr_t plain;
    __asm__("mov x30, %1\n\thint #7\n\tmov %0, x30" : "=r"(plain) : "r"(stored) : "x30");
    return plain;
}

} // namespace
} // namespace detail
} // namespace callsnap
} // namespace zelnor

#include "walk/collect_fasttrace-inl.h"
