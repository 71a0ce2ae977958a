#include "onthrow/frame_buffer.h"

#include "platform/config.h"
#include "zelnor/callsnap/frames.h"

namespace zelnor {
namespace callsnap {
namespace onthrow {

CALLSNAP_NOINLINE size_t fill_frame_buffer(void* buffer, size_t size, size_t skip) noexcept
{
    size_t const slots = size / sizeof(void const*);
    if (slots == 0)
        return 0;
    void const** const frames = static_cast<void const**>(buffer);
    // One slot stays free for the terminator; the extra skip passes over
    // collect's own frame.
    size_t const n = detail::this_thread_frames::collect(frames, slots - 1, skip + 1);
    frames[n] = nullptr;
    return n + 1;
}

} // namespace onthrow
} // namespace callsnap
} // namespace zelnor
