// The recipe cache of the fast trace: per return address, the recipe that
// steps its frame, packed with the address into one atomic word. A miss reads
// the recipe from the frame description the unwinder itself finds
// (_Unwind_Find_FDE of the static libgcc: lock-free) and keeps it.
//
// Limit: a recipe stays cached after its library is unloaded. Code with other
// frame information mapped later at the very same return addresses is
// stepped with the old recipe, which can misname its frames or end the walk
// early (collect_fasttrace-inl.h bounds what such a step reads). Nothing
// cheaper than the lookup itself tells an unload: glibc reports unloads only
// under the loader's lock.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <atomic>

#include "walk/cfi_reader.h"

namespace zelnor {
namespace callsnap {
namespace detail {

// Bases of the encoded pointers of a frame description; `func` is the start
// of the function it covers.
struct fde_bases {
    void* text;
    void* data;
    void* func;
};

#ifdef CALLSNAP_WALK_SEAM
// Test programs that compile the walker in can pin one return address's
// recipe (walk_seam_pin_recipe, below): while this is set, a miss keeps
// nothing, so no other address that shares the slot evicts the pinned one.
thread_local bool walk_seam_recipe_pinned = false;
#endif

} // namespace detail
} // namespace callsnap
} // namespace zelnor

extern "C" void const* _Unwind_Find_FDE(void* pc, zelnor::callsnap::detail::fde_bases* bases);

namespace zelnor {
namespace callsnap {
namespace detail {

namespace {

constexpr uintptr_t word = sizeof(void*);

#if defined(__x86_64__)
constexpr cfi_machine this_machine = x86_64_cfi;
#else
constexpr cfi_machine this_machine = i386_cfi;
#endif

// --- Reading a recipe -------------------------------------------------------------

// The bytes of the entry at `entry` as far as its own length field says. The
// unwinder found the entry, so its length field is there to read.
cfi_bytes entry_at(uint8_t const* entry)
{
    uint32_t length;
    memcpy(&length, entry, sizeof length);
    size_t const size = length == 0xffffffff ? sizeof length : sizeof length + length; // 64-bit: refused
    return {entry, entry + size};
}

// The recipe for the frame whose return address is `ip`, as the unwinder
// would step it.
frame_recipe read_recipe(uintptr_t ip)
{
    fde_bases bases;
    // The call lies before the return address, which may already belong to
    // the next function.
    auto const fde = static_cast<uint8_t const*>(_Unwind_Find_FDE(reinterpret_cast<void*>(ip - 1), &bases));
    if (fde == nullptr)
        return no_recipe; // perhaps a signal frame, which the unwinder recognises by its code
    cfi_bytes const fde_bytes = entry_at(fde);
    if (fde_bytes.end - fde_bytes.begin < 8)
        return no_recipe;
    int32_t cie_distance;
    memcpy(&cie_distance, fde + 4, sizeof cie_distance);
    return read_frame_recipe(fde_bytes, entry_at(fde + 4 - cie_distance), this_machine,
                             reinterpret_cast<uintptr_t>(bases.func), ip - 1);
}

// --- The cache ------------------------------------------------------------------

// One word per slot: the return address in the low 47 bits (every x86 user
// code address below the 5-level paging hint), the packed recipe above it.
// A slot is written whole, so racing writers and readers see either word.
//
// Packed recipe, 17 bits. Bits 0-1: the CFA rule, with 3 for the two
// recipes that need no other field: outermost, or the unwinder must step
// this frame. Bits 6-16: the CFA offset in words, below the frame pointer
// for a loaded CFA. Bits 2-5: k, where the caller's frame pointer lies: 0
// unchanged, else CFA - k words; with a loaded CFA it must lie at FP + 0,
// and k is 0. The return address lies at CFA - 1 word.
constexpr unsigned address_bits = 47;
constexpr uint64_t address_mask = (uint64_t{1} << address_bits) - 1;
constexpr uint64_t special_rule = 3;
constexpr uint64_t outermost_recipe = special_rule;
constexpr uint64_t needs_unwinder = special_rule | 1u << 2;
constexpr unsigned fp_slot_shift = 2;
constexpr uint64_t fp_slot_limit = 16;
constexpr unsigned cfa_words_shift = 6;
constexpr uint64_t cfa_words_limit = 1u << 11;

constexpr unsigned slot_bits = 12;
std::atomic<uint64_t> recipe_slots[1u << slot_bits];
static_assert(std::atomic<uint64_t>::is_always_lock_free, "the recipe cache must not lock");

std::atomic<uint64_t>& slot_for(uintptr_t ip)
{
    uint64_t const mixed = uint64_t{ip} * 0x9e3779b97f4a7c15u;
    return recipe_slots[mixed >> (64 - slot_bits)];
}

// The packed form of a recipe, or 0 if it does not fit.
uint64_t pack(frame_recipe const& recipe)
{
    intptr_t const w = static_cast<intptr_t>(word);
    if (recipe.kind == recipe_kind::outermost)
        return outermost_recipe;
    if (recipe.kind == recipe_kind::unwinder_steps)
        return needs_unwinder;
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
    frame_recipe recipe = {};
    if (packed == outermost_recipe) {
        recipe.kind = recipe_kind::outermost;
        return recipe;
    }
    if (packed == needs_unwinder) {
        recipe.kind = recipe_kind::unwinder_steps;
        return recipe;
    }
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

// A miss: works out the recipe for `ip` and keeps it in `slot` if it fits.
// Out of line, so that the walk keeps a recipe from the cache in registers.
// Answers the packed form, 0 when it has none.
CALLSNAP_NOINLINE uint64_t read_and_keep(uintptr_t ip, std::atomic<uint64_t>& slot, frame_recipe& recipe)
{
    recipe = read_recipe(ip);
    uint64_t const packed = pack(recipe);
#ifdef CALLSNAP_WALK_SEAM
    if (walk_seam_recipe_pinned)
        return packed;
#endif
    if (ip <= address_mask && packed != 0)
        slot.store(ip | packed << address_bits, std::memory_order_relaxed);
    return packed;
}

// The recipe for `ip` from the cache, worked out and kept on a miss; `packed`
// gets its packed form, 0 when it has none.
CALLSNAP_ALWAYS_INLINE frame_recipe recipe_for(uintptr_t ip, uint64_t& packed)
{
    std::atomic<uint64_t>& slot = slot_for(ip);
    if (ip <= address_mask) {
        uint64_t const entry = slot.load(std::memory_order_relaxed);
        if ((entry & address_mask) == ip) {
            packed = entry >> address_bits;
            return unpack(packed);
        }
    }
    frame_recipe read;
    packed = read_and_keep(ip, slot, read);
    return read;
}

} // namespace

#ifdef CALLSNAP_WALK_SEAM
// Keeps the recipe for `return_address`, read now, and pins it until
// walk_seam_recipe_pinned is cleared.
void walk_seam_pin_recipe(void const* return_address)
{
    uintptr_t const ip = reinterpret_cast<uintptr_t>(return_address);
    walk_seam_recipe_pinned = false;
    frame_recipe recipe;
    read_and_keep(ip, slot_for(ip), recipe);
    walk_seam_recipe_pinned = true;
}
#endif

} // namespace detail
} // namespace callsnap
} // namespace zelnor
