// Decoding of frames. The null backend exports these and decodes nothing:
// names and files are empty and lines are 0. The symbolising library
// (zelnor_callsnap_symbols, Linux) exports the same operations with real
// answers: link one of the two.
//
// Where not to call them: the symbolising library's decoding allocates and
// reads files under one process-wide lock, so it is not async-signal-safe.
// - In a signal handler it may hang if the signal interrupted the heap
//   (malloc) on that thread. If it interrupted this thread's own decoding,
//   the calls answer empty (as for an unknown frame) instead of waiting for
//   themselves.
// - In a child after fork() of a threaded program they work: fork() waits
//   until no other thread is decoding. In a child made without the fork
//   handlers (clone, vfork, a raw fork system call) while another thread of
//   the parent was decoding, they answer empty.
// For a report from a signal handler, use print_crashes (uncaught.h) or
// write the raw addresses with write(2) and name them later with
// callsnap-symbolize.
#ifndef ZELNOR_CALLSNAP_FRAME_H
#define ZELNOR_CALLSNAP_FRAME_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <utility>
#include <vector>

#include "zelnor/callsnap/export.h"

// The exported text operations return std::string of the C++ runtime the
// libraries were built with, libstdc++ for the default package. A libc++
// program cannot call those, so under libc++ the same operations are defined
// here, inline over the C interface of the symbolising library (describe.h),
// which passes no C++ type. Their own ABI tag keeps them apart from any
// exported ones. Define ZELNOR_CALLSNAP_LIBRARIES_USE_LIBCXX when the
// libraries themselves were built against libc++ to call theirs instead
// (the null backend has no C interface).
#if defined(_LIBCPP_VERSION) && !defined(ZELNOR_CALLSNAP_BUILDING) && !defined(ZELNOR_CALLSNAP_LIBRARIES_USE_LIBCXX)
#  define ZELNOR_CALLSNAP_TEXT_OVER_C 1
#  define ZELNOR_CALLSNAP_TEXT_API inline __attribute__((abi_tag("c_interface")))
#  include "zelnor/callsnap/describe.h"
#else
#  define ZELNOR_CALLSNAP_TEXT_OVER_C 0
#  define ZELNOR_CALLSNAP_TEXT_API ZELNOR_CALLSNAP_API
#endif

namespace zelnor {
namespace callsnap {

// One frame of a stack trace: a return address, as collect and the throw
// capture store them. A small value, cheap to copy.
class frame {
public:
    constexpr frame() noexcept = default;
    constexpr explicit frame(void const* return_address) noexcept : address(return_address) {}

    // The function the return address lies in (the innermost one where calls
    // were inlined), demangled; empty when unknown.
    ZELNOR_CALLSNAP_TEXT_API std::string name() const noexcept;
    // The source file and line of the call; empty and 0 when unknown.
    ZELNOR_CALLSNAP_TEXT_API std::string source_file() const noexcept;
    ZELNOR_CALLSNAP_TEXT_API size_t source_line() const noexcept;

    void const* address = nullptr;
};

// Two frames are equal when they hold the same return address.
constexpr bool operator==(frame const& a, frame const& b) noexcept
{
    return a.address == b.address;
}

constexpr bool operator!=(frame const& a, frame const& b) noexcept
{
    return !(a == b);
}

// One line per frame and per inlined call:
//   0x00005581a2b4c0d0 in app::load_settings() at /src/app.cpp:42 (libapp.so)
ZELNOR_CALLSNAP_TEXT_API std::string to_string(frame const& f) noexcept;

namespace detail {
// The frames numbered from #0, each line ended by a newline.
ZELNOR_CALLSNAP_TEXT_API std::string to_string(frame const* frames, size_t frames_count) noexcept;
} // namespace detail

#if ZELNOR_CALLSNAP_TEXT_OVER_C
namespace detail {

// The innermost place of a frame; empty when nothing is known. Nothing
// escapes: running out of memory answers empty, as the library does.
inline place innermost_place(void const* address) noexcept
{
    try {
        std::vector<place> places = places_of(address);
        return places.empty() ? place() : std::move(places.front());
    } catch (...) {
        return place();
    }
}

// One frame's text without its last newline; "0x… in ??" when nothing is
// known, as the library writes it.
inline std::string frame_text(void const* address)
{
    std::string text = describe(address);
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    if (text.empty()) {
        char hex[2 + 2 * sizeof(void*) + 1];
        snprintf(hex, sizeof hex, "0x%0*jx", static_cast<int>(2 * sizeof(void*)),
                 static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(address)));
        text = hex;
        text += " in ??";
    }
    return text;
}

inline std::string to_string(frame const* frames, size_t frames_count) noexcept
{
    if (frames == nullptr)
        return std::string();
    try {
        std::string out;
        for (size_t i = 0; i < frames_count; ++i) {
            out += '#';
            out += std::to_string(i);
            out += ' ';
            out += frame_text(frames[i].address);
            out += '\n';
        }
        return out;
    } catch (...) {
        return std::string();
    }
}

} // namespace detail

inline std::string frame::name() const noexcept
{
    return detail::innermost_place(address).function;
}

inline std::string frame::source_file() const noexcept
{
    return detail::innermost_place(address).file;
}

inline size_t frame::source_line() const noexcept
{
    return detail::innermost_place(address).line;
}

inline std::string to_string(frame const& f) noexcept
{
    try {
        return detail::frame_text(f.address);
    } catch (...) {
        return std::string();
    }
}
#endif

} // namespace callsnap
} // namespace zelnor

#endif
