// What every machine's packed recipe shares (the packing itself is in the
// machine's fragment, collect_fasttrace_<machine>-inl.h): a recipe in a few
// bits, so that a cache slot holds it with its return address in one atomic
// word. Bits 0-1 hold the CFA rule, 3 for the two recipes that need no other
// field: outermost, or the unwinder must step this frame. 0 is no packed
// form.
#ifndef ZELNOR_CALLSNAP_WALK_PACKED_RECIPE_H
#define ZELNOR_CALLSNAP_WALK_PACKED_RECIPE_H

#include <stdint.h>

#include "platform/config.h"
#include "walk/cfi_reader.h"

namespace zelnor {
namespace callsnap {
namespace detail {
namespace {

constexpr uintptr_t word = sizeof(void*);

constexpr uint64_t special_rule = 3;
constexpr uint64_t outermost_recipe = special_rule;
constexpr uint64_t needs_unwinder = special_rule | 1u << 2;

// The packed form of a recipe that needs no fields, else 0.
inline uint64_t pack_special(frame_recipe const& recipe)
{
    return recipe.kind == recipe_kind::outermost ? outermost_recipe
        : recipe.kind == recipe_kind::unwinder_steps ? needs_unwinder
                                                     : 0;
}

// Whether `packed` is one of those; `recipe` gets it.
CALLSNAP_ALWAYS_INLINE bool unpack_special(uint64_t packed, frame_recipe& recipe)
{
    recipe = {};
    if (packed == outermost_recipe)
        recipe.kind = recipe_kind::outermost;
    else if (packed == needs_unwinder)
        recipe.kind = recipe_kind::unwinder_steps;
    else
        return false;
    return true;
}

} // namespace
} // namespace detail
} // namespace callsnap
} // namespace zelnor

#endif
