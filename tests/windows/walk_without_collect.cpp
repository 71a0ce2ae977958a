// A stand-in walking backend that exports everything but collect.
#include "zelnor/callsnap/export.h"

#include <stddef.h>

namespace zelnor {
namespace callsnap {
namespace detail {
ZELNOR_CALLSNAP_API size_t dump(char const*, void const* const*, size_t) noexcept
{
    return 0;
}
} // namespace detail
} // namespace callsnap
} // namespace zelnor
