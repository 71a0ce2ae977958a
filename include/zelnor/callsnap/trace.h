// Sequences of frames, header-only: from a throw's terminated frame buffer,
// or from the calling thread's own stack through collect. Together with a
// decoding library, one call prints a trace:
//
//   catch (std::exception const&) {
//       auto const t = zelnor::callsnap::trace_of(zelnor_callsnap_impl_current_exception_callsnap());
//       std::fputs(zelnor::callsnap::detail::to_string(t.data(), t.size()).c_str(), stderr);
//   }
#ifndef ZELNOR_CALLSNAP_TRACE_H
#define ZELNOR_CALLSNAP_TRACE_H

#include <stddef.h>
#include <vector>

#include "zelnor/callsnap/frame.h"
#include "zelnor/callsnap/frames.h"

#if defined(_MSC_VER)
#  define ZELNOR_CALLSNAP_NOINLINE __declspec(noinline)
#else
#  define ZELNOR_CALLSNAP_NOINLINE __attribute__((noinline))
#endif

namespace zelnor {
namespace callsnap {

// The frames of a terminated frame buffer up to its null address, innermost
// first; empty for a null buffer.
inline std::vector<frame> trace_of(void const* const* terminated)
{
    std::vector<frame> frames;
    if (terminated == nullptr)
        return frames;
    size_t n = 0;
    while (terminated[n] != nullptr)
        ++n;
    frames.reserve(n);
    for (size_t i = 0; i < n; ++i)
        frames.emplace_back(terminated[i]);
    return frames;
}

#if defined(__ELF__)
} // namespace callsnap
} // namespace zelnor

// The queries of the origin library and of the throw capture, when the
// program links them; null otherwise. Weak, so that this header pulls
// neither in.
extern "C" ZELNOR_CALLSNAP_API void const* const* zelnor_callsnap_origin_of_current_exception(void) noexcept
    __attribute__((weak));
extern "C" ZELNOR_CALLSNAP_API void const* const* zelnor_callsnap_impl_current_exception_callsnap(void) noexcept
    __attribute__((weak));

namespace zelnor {
namespace callsnap {

// Inside a catch clause: the frames where the exception being handled was
// first thrown when the program links the origin library (which follows it
// across threads and exception_ptr), else where the throw capture saw it
// thrown; empty when neither is linked or neither recorded it.
inline std::vector<frame> current_exception_trace()
{
    void const* const* trace = nullptr;
    if (zelnor_callsnap_origin_of_current_exception != nullptr)
        trace = zelnor_callsnap_origin_of_current_exception();
    if (trace == nullptr && zelnor_callsnap_impl_current_exception_callsnap != nullptr)
        trace = zelnor_callsnap_impl_current_exception_callsnap();
    return trace_of(trace);
}
#endif

// Up to `max` frames of the calling thread, the caller's own first. Kept out
// of line so that it is always exactly one frame to skip.
ZELNOR_CALLSNAP_NOINLINE inline std::vector<frame> this_thread_trace(size_t max = 256)
{
    std::vector<void const*> addresses(max);
    // 0 is collect itself, 1 is here.
    size_t const n = detail::this_thread_frames::collect(addresses.data(), max, 2);
    std::vector<frame> frames;
    frames.reserve(n);
    for (size_t i = 0; i < n; ++i)
        frames.emplace_back(addresses[i]);
    return frames;
}

} // namespace callsnap
} // namespace zelnor

#endif
