// Where an exception was first thrown, and the threads it crossed since. Link
// the origin library (zelnor_callsnap_origin, Linux) and ask about the
// exception being handled, or about any exception held in a
// std::exception_ptr: one thrown on another thread and handed over through
// std::promise, std::future, std::async, or nested in another.
//
// The C-linkage functions can be called from C as well. The C++ functions
// are inline over them, so programs built against either C++ runtime
// (libstdc++ or libc++) use the same library.
#ifndef ZELNOR_CALLSNAP_ORIGIN_H
#define ZELNOR_CALLSNAP_ORIGIN_H

#include <stddef.h>

#include "zelnor/callsnap/export.h"

#ifdef __cplusplus
extern "C" {
#endif

// The frames at the first throw of the exception being handled on this
// thread (or where std::make_exception_ptr made it), innermost first and
// ended by a null address; null when there is none or it was not recorded.
// The buffer lives as long as the exception.
ZELNOR_CALLSNAP_API void const* const* zelnor_callsnap_origin_of_current_exception(void) ZELNOR_CALLSNAP_NOEXCEPT;

// The thrown object of the exception being handled on this thread (the
// address a std::exception_ptr to it holds); null when there is none.
ZELNOR_CALLSNAP_API void const* zelnor_callsnap_origin_current_object(void) ZELNOR_CALLSNAP_NOEXCEPT;

// The same as the first, for a thrown object the caller keeps alive (by a
// std::exception_ptr, or by handling it).
ZELNOR_CALLSNAP_API void const* const* zelnor_callsnap_origin_of_object(void const* object) ZELNOR_CALLSNAP_NOEXCEPT;

// How many times the object was raised again by std::rethrow_exception, kept
// or not; 0 when it was not recorded.
ZELNOR_CALLSNAP_API size_t zelnor_callsnap_origin_hop_count(void const* object) ZELNOR_CALLSNAP_NOEXCEPT;

// The frames at the rethrow numbered `index` (from 0, in order), ended by a
// null address, and in `*thread` the system's id of the rethrowing thread;
// null for a rethrow not kept (the first 8 are) or not finished yet.
ZELNOR_CALLSNAP_API void const* const* zelnor_callsnap_origin_hop(void const* object, size_t index,
                                                                  unsigned long long* thread) ZELNOR_CALLSNAP_NOEXCEPT;

// Exceptions alive with a record now, and exceptions left unrecorded since
// the start because every record was in use.
ZELNOR_CALLSNAP_API void zelnor_callsnap_origin_counts(size_t* live, size_t* unrecorded) ZELNOR_CALLSNAP_NOEXCEPT;

#ifdef __cplusplus
} // extern "C"

#include <string.h>

#include <exception>
#include <vector>

#include "zelnor/callsnap/frame.h"
#include "zelnor/callsnap/stacktrace.h"

namespace zelnor {
namespace callsnap {

// One std::rethrow_exception of a stored exception: the system's id of the
// thread that raised it again, and the trace there.
struct hop {
    unsigned long long thread;
    std::vector<frame> trace;
};

namespace detail {

// Both runtimes keep one pointer in an exception_ptr: the thrown object.
inline void const* thrown_object_of(std::exception_ptr const& e) noexcept
{
    static_assert(sizeof(std::exception_ptr) == sizeof(void const*), "exception_ptr is one pointer");
    void const* object;
    memcpy(&object, static_cast<void const*>(&e), sizeof object);
    return object;
}

} // namespace detail

// The frames at the first throw of `e` (or where make_exception_ptr made
// it), innermost first; empty when unknown.
inline std::vector<frame> origin_of(std::exception_ptr const& e)
{
    void const* const object = detail::thrown_object_of(e);
    return object == nullptr ? std::vector<frame>() : trace_of(zelnor_callsnap_origin_of_object(object));
}

// Inside a catch clause: the frames at the first throw of the exception being
// handled, as stacktrace::from_current_exception gives those at its throw on
// this thread; empty when it was not recorded.
inline stacktrace origin_of_current_exception()
{
    void const* const* const first = zelnor_callsnap_origin_of_current_exception();
    return first == nullptr ? stacktrace(detail::empty_reason::nothing_recorded) : stacktrace(trace_of(first));
}

// Each std::rethrow_exception of `e` in order, up to 8.
inline std::vector<hop> hops_of(std::exception_ptr const& e)
{
    std::vector<hop> hops;
    void const* const object = detail::thrown_object_of(e);
    if (object == nullptr)
        return hops;
    size_t const count = zelnor_callsnap_origin_hop_count(object);
    for (size_t i = 0; i < count; ++i) {
        unsigned long long thread = 0;
        if (void const* const* const trace = zelnor_callsnap_origin_hop(object, i, &thread))
            hops.push_back(hop{thread, trace_of(trace)});
    }
    return hops;
}

} // namespace callsnap
} // namespace zelnor
#endif

#endif
