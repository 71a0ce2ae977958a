// The recipe cache of the fast trace: per return address, the recipe that
// steps its frame, packed with the address into one atomic word (the
// packing is the machine's: collect_fasttrace_<machine>-inl.h). A miss reads
// the recipe from the frame description the unwinder itself finds
// (_Unwind_Find_FDE of the static libgcc: lock-free) and keeps it.
//
// Only recipes of objects that stay mapped as long as the walker are kept
// (lasting_objects-inl.h): another object's may be unloaded and other code
// mapped at the very same return addresses, which a kept recipe would step
// wrongly. Those are read again at each visit, and a packed form of 0 tells
// the memo not to keep their frames either.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <atomic>

#include "walk/cfi_reader.h"
#include "walk/lasting_objects-inl.h"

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
// And they can keep every object's recipes, to show why only lasting
// objects' are kept.
thread_local bool walk_seam_recipe_pinned = false;
thread_local bool walk_seam_every_object_lasts = false;
#endif

} // namespace detail
} // namespace callsnap
} // namespace zelnor

extern "C" void const* _Unwind_Find_FDE(void* pc, zelnor::callsnap::detail::fde_bases* bases);

namespace zelnor {
namespace callsnap {
namespace detail {

namespace {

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

// One word per slot: the return address's key (its bits above the
// machine's instruction alignment) in the low `recipe_key_bits`, the packed
// recipe of the machine's fragment above it. A slot is written whole, so
// racing writers and readers see either word.
constexpr uint64_t key_mask = (uint64_t{1} << recipe_key_bits) - 1;
static_assert(recipe_key_bits + packed_recipe_bits <= 64, "a slot holds a key and a packed recipe");

bool has_key(uintptr_t ip)
{
    return (ip & ((uintptr_t{1} << recipe_key_shift) - 1)) == 0 && (ip >> recipe_key_shift) <= key_mask;
}

uint64_t key_of(uintptr_t ip)
{
    return uint64_t{ip} >> recipe_key_shift;
}

constexpr unsigned slot_bits = 12;
std::atomic<uint64_t> recipe_slots[1u << slot_bits];
static_assert(std::atomic<uint64_t>::is_always_lock_free, "the recipe cache must not lock");

std::atomic<uint64_t>& slot_for(uintptr_t ip)
{
    uint64_t const mixed = uint64_t{ip} * 0x9e3779b97f4a7c15u;
    return recipe_slots[mixed >> (64 - slot_bits)];
}

bool lasts(uintptr_t ip)
{
#ifdef CALLSNAP_WALK_SEAM
    if (walk_seam_every_object_lasts)
        return true;
#endif
    return in_lasting_object(ip);
}

// A miss: works out the recipe for `ip` and keeps it in `slot` if it fits
// and its object lasts. Out of line, so that the walk keeps a recipe from
// the cache in registers. Answers the packed form, 0 when it has none or
// is not kept.
CALLSNAP_NOINLINE uint64_t read_and_keep(uintptr_t ip, std::atomic<uint64_t>& slot, frame_recipe& recipe)
{
    recipe = read_recipe(ip);
    uint64_t const packed = pack(recipe);
    if (packed == 0 || !lasts(ip))
        return 0;
#ifdef CALLSNAP_WALK_SEAM
    if (walk_seam_recipe_pinned)
        return packed;
#endif
    if (has_key(ip))
        slot.store(key_of(ip) | packed << recipe_key_bits, std::memory_order_relaxed);
    return packed;
}

// The recipe for `ip` from the cache, worked out and kept on a miss; `packed`
// gets its packed form, 0 when it has none.
CALLSNAP_ALWAYS_INLINE frame_recipe recipe_for(uintptr_t ip, uint64_t& packed)
{
    std::atomic<uint64_t>& slot = slot_for(ip);
    if (has_key(ip)) {
        uint64_t const entry = slot.load(std::memory_order_relaxed);
        if ((entry & key_mask) == key_of(ip)) {
            packed = entry >> recipe_key_bits;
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

// Empties the cache, so that what a test kept does not outlive it.
void walk_seam_forget_recipes()
{
    for (std::atomic<uint64_t>& slot : recipe_slots)
        slot.store(0, std::memory_order_relaxed);
}
#endif

} // namespace detail
} // namespace callsnap
} // namespace zelnor
