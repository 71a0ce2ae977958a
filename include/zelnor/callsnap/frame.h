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
#include <string>

#include "zelnor/callsnap/export.h"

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
    ZELNOR_CALLSNAP_API std::string name() const noexcept;
    // The source file and line of the call; empty and 0 when unknown.
    ZELNOR_CALLSNAP_API std::string source_file() const noexcept;
    ZELNOR_CALLSNAP_API size_t source_line() const noexcept;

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
ZELNOR_CALLSNAP_API std::string to_string(frame const& f) noexcept;

namespace detail {
// The frames numbered from #0, each line ended by a newline.
ZELNOR_CALLSNAP_API std::string to_string(frame const* frames, size_t frames_count) noexcept;
} // namespace detail

} // namespace callsnap
} // namespace zelnor

#endif
