// A terminated frame buffer: frame addresses, innermost first, ended by a
// null address, in a byte buffer the caller owns.
#ifndef ZELNOR_CALLSNAP_ONTHROW_FRAME_BUFFER_H
#define ZELNOR_CALLSNAP_ONTHROW_FRAME_BUFFER_H

#include <stddef.h>

#include "platform/config.h"

namespace zelnor {
namespace callsnap {
namespace onthrow {

// Writes the current stack into `buffer`, passing over `skip` frames counted
// from this function's own. Returns the slots written including the
// terminator, or 0 when `size` cannot hold one address (nothing is written).
size_t fill_frame_buffer(void* buffer, size_t size, size_t skip) noexcept;

// Entry level of the writer. Folded into its caller in every configuration,
// so that the frames between a throw and collect, and with them the trace,
// are the same in the debug and the release build.
CALLSNAP_ALWAYS_INLINE size_t capture_to_buffer(size_t skip, void* buffer, size_t size) noexcept
{
    return fill_frame_buffer(buffer, size, skip);
}

} // namespace onthrow
} // namespace callsnap
} // namespace zelnor

#endif
