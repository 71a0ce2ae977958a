// The stacks of the exception being handled, as text for a test framework's
// report of an exception that escaped a test (gtest.h, catch2.h): where it
// was thrown, and where it was first thrown when that was elsewhere, on
// another thread or before a std::rethrow_exception.
//
// The origin library is asked through a weak reference (linked.h), so that
// including this links neither it nor the throw capture.
#ifndef ZELNOR_CALLSNAP_EXCEPTION_STACKS_H
#define ZELNOR_CALLSNAP_EXCEPTION_STACKS_H

#include <string>

#include "zelnor/callsnap/format.h"
#include "zelnor/callsnap/linked.h"
#include "zelnor/callsnap/stacktrace.h"

namespace zelnor {
namespace callsnap {
namespace detail {

// Inside a catch clause: "stack at the throw:" and its trace. With the origin
// library, when the first throw's frames differ from those (the exception
// came from another thread and std::rethrow_exception raised it here),
// "stack at the first throw:" and "stack at the rethrow:"; the first throw
// alone when the throw capture is not linked or recorded nothing. Empty when
// nothing could be written.
inline std::string stacks_of_current_exception(trace_format const& format) noexcept
{
    try {
        void const* const* const first = first_throw_buffer();
        bool const have_first = first != nullptr && first[0] != nullptr;
        // Without the throw capture the origin says it all; asking would only
        // add the line on standard error that it is not linked.
        stacktrace const thrown =
            throw_capture_linked() || !have_first ? stacktrace::from_current_exception() : stacktrace();
        if (have_first) {
            stacktrace const origin(trace_of(first));
            if (thrown.empty())
                return "stack at the first throw:\n" + to_string(origin, format);
            if (origin != thrown)
                return "stack at the first throw:\n" + to_string(origin, format) + "stack at the rethrow:\n" +
                       to_string(thrown, format);
        }
        return "stack at the throw:\n" + to_string(thrown, format);
    } catch (...) {
        return std::string();
    }
}

} // namespace detail
} // namespace callsnap
} // namespace zelnor

#endif
