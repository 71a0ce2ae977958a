// No backend writes dumps: both forms answer 0 without reading anything.
#include "zelnor/callsnap/frames.h"

namespace zelnor {
namespace callsnap {
namespace detail {

size_t dump(char const*, void const* const*, size_t) noexcept
{
    return 0;
}

size_t dump(void*, void const* const*, size_t) noexcept
{
    return 0;
}

} // namespace detail
} // namespace callsnap
} // namespace zelnor
