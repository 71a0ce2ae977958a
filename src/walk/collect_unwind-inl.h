// collect() through the unwinder alone, on a Linux machine the recipe walk
// does not know.
#include "walk/unwinder_walk-inl.h"

namespace zelnor {
namespace callsnap {
namespace detail {

CALLSNAP_NOINLINE size_t this_thread_frames::collect(void const** out, size_t max, size_t skip) noexcept
{
    return collect_with_unwinder(out, max, skip);
}

} // namespace detail
} // namespace callsnap
} // namespace zelnor
