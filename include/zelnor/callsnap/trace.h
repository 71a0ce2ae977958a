// Sequences of frames as std::vector, header-only: from a throw's terminated
// frame buffer (trace_of, in stacktrace.h), or from the calling thread's own
// stack. The value type over them is zelnor::callsnap::stacktrace
// (stacktrace.h). Together with a decoding library, one call prints a trace:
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
#include "zelnor/callsnap/onthrow.h"
#include "zelnor/callsnap/stacktrace.h"

namespace zelnor {
namespace callsnap {

#if ZELNOR_CALLSNAP_WEAK_LINKS
// Inside a catch clause: the frames where the exception being handled was
// first thrown when the program links the origin library (which follows it
// across threads and exception_ptr), else where the throw capture saw it
// thrown; empty when neither is linked or neither recorded it.
inline std::vector<frame> current_exception_trace()
{
    // The origin library through a weak reference (linked.h): optional here.
    if (detail::origin_linked())
        if (void const* const* const first = detail::weak_origin_of_current_exception())
            return trace_of(first);
    return stacktrace::from_current_exception().frames();
}
#endif

// Up to `max` frames of the calling thread, the caller's own first. Kept out
// of line so that it is always exactly one frame to skip.
ZELNOR_CALLSNAP_NOINLINE inline std::vector<frame> this_thread_trace(size_t max = 256)
{
    return stacktrace::current(1, max).frames();
}

} // namespace callsnap
} // namespace zelnor

#endif
