// collect() through RtlCaptureStackBackTrace, which starts with the frame of
// the function that calls it: skip 0 keeps collect's own return point, so
// skip passes straight through.
//
// Wine 8 leaves out the caller's frame at skip 0 (its first address lies one
// call further out); real Windows and later Wine do not. No correction here:
// the arguments pass as they came.
#include "platform/config.h"
#include "platform/windows/win32.h"

namespace zelnor {
namespace callsnap {
namespace detail {

CALLSNAP_NOINLINE size_t this_thread_frames::collect(void const** out, size_t max, size_t skip) noexcept
{
    WORD const stored = RtlCaptureStackBackTrace(static_cast<DWORD>(skip), static_cast<DWORD>(max),
                                                 const_cast<void**>(out), nullptr);
    // Zero fill: the count is unsigned 16-bit.
    return static_cast<size_t>(stored);
}

} // namespace detail
} // namespace callsnap
} // namespace zelnor
