// Which of callsnap's libraries a program has loaded, and the one line on
// standard error that names the fix for a missing or conflicting one. Used
// by the C++ front end (stacktrace.h, trace.h, onthrow_status.h).
//
// The front end reaches the throw capture and the origin library through
// weak references, so that including it links neither, and it says why an
// answer is empty without them. Each is a weakref: weak only while nothing
// else in the translation unit names the export, so a program that calls the
// export itself (onthrow.h, origin.h) binds it strongly and a missing library
// is a link error. No weak reference is called unless it is bound, and none
// is relied on to keep a library linked: the hooking libraries' development
// links, pkg-config files and CMake targets do that. The libraries
// themselves, built with ZELNOR_CALLSNAP_BUILDING, see plain declarations.
#ifndef ZELNOR_CALLSNAP_LINKED_H
#define ZELNOR_CALLSNAP_LINKED_H

#include <stddef.h>
#include <stdio.h>

#include <atomic>

#include "zelnor/callsnap/format.h"
#include "zelnor/callsnap/onthrow.h"

#if defined(__ELF__) && !defined(ZELNOR_CALLSNAP_BUILDING)
#  define ZELNOR_CALLSNAP_WEAK_LINKS 1
#else
#  define ZELNOR_CALLSNAP_WEAK_LINKS 0
#endif

namespace zelnor {
namespace callsnap {
namespace detail {

#if ZELNOR_CALLSNAP_WEAK_LINKS
static void const* const* weak_current_exception_callsnap() noexcept
    __attribute__((weakref("zelnor_callsnap_impl_current_exception_callsnap")));
static unsigned char* weak_ref_capture_switch() noexcept
    __attribute__((weakref("zelnor_callsnap_impl_ref_capture_callsnaps_at_throw")));
static void const* const* weak_origin_of_current_exception() noexcept
    __attribute__((weakref("zelnor_callsnap_origin_of_current_exception")));
// Exported by the null backend alone and by the symbolising library alone:
// only their presence is asked, they are never called.
static void const* const* weak_null_backend_marker() noexcept
    __attribute__((weakref("zelnor_callsnap_impl_return_nullptr")));
static size_t weak_symbols_marker(void const*, char*, size_t) noexcept __attribute__((weakref("zelnor_callsnap_describe")));
// The symbolising library's trace format; without it (the null backend)
// traces print as bare addresses.
static size_t weak_format_trace(void const* const*, size_t, size_t, zelnor_callsnap_format const*, char*,
                                size_t) noexcept __attribute__((weakref("zelnor_callsnap_format_trace")));
static int weak_frame_kind_of(void const*) noexcept __attribute__((weakref("zelnor_callsnap_frame_kind_of")));

inline bool throw_capture_linked() noexcept { return &weak_current_exception_callsnap != nullptr; }
inline bool origin_linked() noexcept { return &weak_origin_of_current_exception != nullptr; }
inline bool null_backend_linked() noexcept { return &weak_null_backend_marker != nullptr; }
inline bool symbols_linked() noexcept { return &weak_symbols_marker != nullptr; }

// The throw capture's query and switch; null when it is not linked.
inline void const* const* current_exception_buffer() noexcept
{
    return throw_capture_linked() ? weak_current_exception_callsnap() : nullptr;
}
inline unsigned char* capture_switch() noexcept
{
    return &weak_ref_capture_switch != nullptr ? weak_ref_capture_switch() : nullptr;
}
// The origin library's frames at the first throw of the exception being
// handled; null when it is not linked or recorded none.
inline void const* const* first_throw_buffer() noexcept
{
    return origin_linked() ? weak_origin_of_current_exception() : nullptr;
}

// The trace format's operations; false and unknown when the symbolising
// library is not linked.
inline bool format_linked() noexcept { return &weak_format_trace != nullptr; }
inline size_t format_trace(void const* const* frames, size_t count, size_t not_recorded,
                           zelnor_callsnap_format const* format, char* text, size_t text_size) noexcept
{
    return format_linked() ? weak_format_trace(frames, count, not_recorded, format, text, text_size) : 0;
}
inline int frame_kind_of(void const* address) noexcept
{
    return &weak_frame_kind_of != nullptr ? weak_frame_kind_of(address) : ZELNOR_CALLSNAP_FRAME_UNKNOWN;
}
#else
inline bool throw_capture_linked() noexcept { return true; }
inline bool null_backend_linked() noexcept { return false; }
inline bool symbols_linked() noexcept { return false; }
inline void const* const* current_exception_buffer() noexcept
{
    return zelnor_callsnap_impl_current_exception_callsnap();
}
inline unsigned char* capture_switch() noexcept { return zelnor_callsnap_impl_ref_capture_callsnaps_at_throw(); }
// No origin library where weak links are not available.
inline void const* const* first_throw_buffer() noexcept { return nullptr; }
// Where weak links are not available (Windows), traces print as the
// decoding library's detail::to_string writes them.
inline bool format_linked() noexcept { return false; }
inline size_t format_trace(void const* const*, size_t, size_t, zelnor_callsnap_format const*, char*, size_t) noexcept
{
    return 0;
}
inline int frame_kind_of(void const*) noexcept { return ZELNOR_CALLSNAP_FRAME_UNKNOWN; }
#endif

// A link mistake the front end can tell, each told once per process.
enum class link_problem : unsigned {
    null_backend_and_symbols,
    null_backend_and_throw_capture,
    null_backend_and_origin,
    no_throw_capture,
};

inline void tell_once(link_problem problem) noexcept
{
    static char const* const lines[] = {
        "callsnap: the null backend and the symbolising library are both linked: link one "
        "(zelnor_callsnap_null-dbg names and captures nothing)\n",
        "callsnap: the null backend and the throw capture are both linked, so throws record no frames: "
        "drop zelnor_callsnap_null-dbg (the throw capture brings the walking backend)\n",
        "callsnap: the null backend and the origin library are both linked, so origins record no frames: "
        "drop zelnor_callsnap_null-dbg (the origin library brings the walking backend)\n",
        "callsnap: stacktrace::from_current_exception() is always empty: the throw capture is not linked "
        "(link zelnor_callsnap_onthrow: pkg-config zelnor_callsnap_onthrow, CMake zelnor::callsnap_onthrow)\n",
    };
    static std::atomic<unsigned> told{0};
    unsigned const bit = 1u << static_cast<unsigned>(problem);
    if ((told.fetch_or(bit, std::memory_order_relaxed) & bit) == 0)
        fputs(lines[static_cast<unsigned>(problem)], stderr);
}

// The conflicts among the libraries loaded, told at the front end's first
// use: each leaves traces or names silently empty.
inline void check_links() noexcept
{
#if ZELNOR_CALLSNAP_WEAK_LINKS
    static bool const checked = [] {
        if (null_backend_linked()) {
            if (symbols_linked())
                tell_once(link_problem::null_backend_and_symbols);
            if (throw_capture_linked())
                tell_once(link_problem::null_backend_and_throw_capture);
            if (origin_linked())
                tell_once(link_problem::null_backend_and_origin);
        }
        return true;
    }();
    (void)checked;
#endif
}

// The most frames the throw capture keeps of one throw: a page of addresses,
// the last slot its terminator. A trace that long may have been cut.
constexpr size_t throw_frames_max = 4096 / sizeof(void*) - 1;

// Why a trace is empty, when it is known; printed by to_string.
enum class empty_reason : unsigned char {
    unknown,
    no_throw_capture,
    capture_paused,
    nothing_recorded,
    null_backend,
};

inline char const* empty_trace_text(empty_reason why) noexcept
{
    switch (why) {
    case empty_reason::no_throw_capture:
        return "empty stack trace: the throw capture is not linked\n";
    case empty_reason::capture_paused:
        return "empty stack trace: recording is paused on this thread\n";
    case empty_reason::nothing_recorded:
        return "empty stack trace: nothing was recorded\n";
    case empty_reason::null_backend:
        return "empty stack trace: the null backend captures nothing\n";
    case empty_reason::unknown:
        break;
    }
    return "empty stack trace\n";
}

} // namespace detail
} // namespace callsnap
} // namespace zelnor

#endif
