// The C++ front end, header-only over the exported operations: a stack trace
// as a value, its text, and a guard that pauses the throw capture.
//
//   std::cerr << zelnor::callsnap::stacktrace::current(); // one numbered line per frame
//   try {
//       load_settings();
//   } catch (std::exception const&) {
//       std::cerr << zelnor::callsnap::stacktrace::from_current_exception();
//   }
//
// Text comes from the decoding library the program links, which printing
// needs: names, files and lines with the symbolising library, bare addresses
// with the null backend.
#ifndef ZELNOR_CALLSNAP_STACKTRACE_H
#define ZELNOR_CALLSNAP_STACKTRACE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <stdlib.h>
#include <string.h>

#include <ostream>
// The libraries that include this header (for its declarations) must not
// need the C++ runtime's stream objects.
#if !defined(ZELNOR_CALLSNAP_BUILDING)
#  include <iostream>
#endif
#include <string>
#include <utility>
#include <vector>

#include "zelnor/callsnap/frame.h"
#include "zelnor/callsnap/format.h"
#include "zelnor/callsnap/frames.h"
#include "zelnor/callsnap/linked.h"
#include "zelnor/callsnap/onthrow.h"

#if defined(_WIN32)
#  include <io.h>
#else
#  include <unistd.h>
#endif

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

// The frames of one stack, innermost first.
class stacktrace {
public:
    using value_type = frame;
    using size_type = size_t;
    using const_iterator = std::vector<frame>::const_iterator;
    using iterator = const_iterator;

    stacktrace() noexcept = default;
    explicit stacktrace(std::vector<frame> frames) noexcept : frames_(std::move(frames)) {}
    // An empty trace that knows why it is empty.
    explicit stacktrace(detail::empty_reason why) noexcept : why_empty_(why) {}

    // Up to `max` frames of the calling thread, starting `skip` frames out
    // from the caller of current (0: the caller's own frame first). Kept out
    // of line so that it is always exactly one frame to leave out.
    ZELNOR_CALLSNAP_NOINLINE static stacktrace current(size_t skip = 0, size_t max = 256)
    {
        // 0 is collect itself, 1 is here.
        size_t const own = 2;
        if (max == 0 || skip > SIZE_MAX - own)
            return stacktrace();
        detail::check_links();
        std::vector<void const*> addresses(max);
        size_t const n = detail::this_thread_frames::collect(addresses.data(), max, skip + own);
        if (n == 0 && detail::null_backend_linked())
            return stacktrace(detail::empty_reason::null_backend);
        std::vector<frame> frames;
        frames.reserve(n);
        for (size_t i = 0; i < n; ++i)
            frames.emplace_back(addresses[i]);
        stacktrace t(std::move(frames));
        if (n == max)
            t.not_recorded_ = frames_beyond(skip + own + max, addresses);
        return t;
    }

    // Inside a catch clause: the frames where the throw capture saw the
    // exception being handled thrown; empty when none was recorded or the
    // throw capture is not linked (said once on standard error). For where
    // it was first thrown across threads, see origin_of_current_exception
    // (origin.h).
    static stacktrace from_current_exception()
    {
        detail::check_links();
        if (!detail::throw_capture_linked()) {
            detail::tell_once(detail::link_problem::no_throw_capture);
            return stacktrace(detail::empty_reason::no_throw_capture);
        }
        void const* const* const buffer = detail::current_exception_buffer();
        if (buffer == nullptr) {
            unsigned char const* const capture = detail::capture_switch();
            return stacktrace(capture != nullptr && *capture == 0 ? detail::empty_reason::capture_paused
                                                                   : detail::empty_reason::nothing_recorded);
        }
        if (buffer[0] == nullptr)
            return stacktrace(detail::null_backend_linked() ? detail::empty_reason::null_backend
                                                            : detail::empty_reason::nothing_recorded);
        stacktrace t(trace_of(buffer));
        // A full buffer may have been cut; how much further the stack went
        // was not recorded.
        if (t.size() >= detail::throw_frames_max)
            t.not_recorded_ = static_cast<size_t>(-1);
        return t;
    }

    size_t size() const noexcept { return frames_.size(); }
    bool empty() const noexcept { return frames_.empty(); }
    frame const& operator[](size_t i) const noexcept { return frames_[i]; }
    const_iterator begin() const noexcept { return frames_.begin(); }
    const_iterator end() const noexcept { return frames_.end(); }
    std::vector<frame> const& frames() const noexcept { return frames_; }
    // Why an empty trace is empty, when that is known.
    detail::empty_reason why_empty() const noexcept { return frames_.empty() ? why_empty_ : detail::empty_reason::unknown; }
    // How many frames further out were not recorded: 0 for a whole trace,
    // SIZE_MAX when it was cut and how many is not known.
    size_t not_recorded() const noexcept { return not_recorded_; }

    friend bool operator==(stacktrace const& a, stacktrace const& b) noexcept { return a.frames_ == b.frames_; }
    friend bool operator!=(stacktrace const& a, stacktrace const& b) noexcept { return !(a == b); }

private:
    // The frames past a capture that filled its buffer, counted by walking
    // again into `scratch` (allowing for this one more frame).
    ZELNOR_CALLSNAP_NOINLINE static size_t frames_beyond(size_t skip, std::vector<void const*>& scratch) noexcept
    {
        size_t beyond = 0;
        for (size_t got = scratch.size(); got == scratch.size() && beyond < (size_t(1) << 20); beyond += got)
            got = detail::this_thread_frames::collect(scratch.data(), scratch.size(), skip + 1 + beyond);
        return beyond;
    }

    std::vector<frame> frames_;
    detail::empty_reason why_empty_ = detail::empty_reason::unknown;
    size_t not_recorded_ = 0;
};

namespace detail {

// What a decoding library that knows nothing still lets us print.
inline std::string address_text(frame const& f)
{
    char text[2 + 2 * sizeof(void*) + 1];
    snprintf(text, sizeof text, "0x%0*jx", static_cast<int>(2 * sizeof(void*)),
             static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(f.address)));
    return text;
}

} // namespace detail

namespace detail {

// Whether text written to `out` gets colour: for `automatic`, when `out` is
// one of the standard streams and its file is a terminal, unless NO_COLOR
// is set; CLICOLOR_FORCE (but "0") forces it.
inline bool colour_on(std::ostream& out, colour_choice choice)
{
    if (choice != colour_choice::automatic)
        return choice == colour_choice::always;
#if defined(ZELNOR_CALLSNAP_BUILDING)
    int const fd = -1;
    (void)out;
#else
    int const fd = &out == &std::cout ? 1 : &out == &std::cerr || &out == &std::clog ? 2 : -1;
#endif
    if (fd < 0)
        return false;
#if defined(_MSC_VER)
#  pragma warning(push)
#  pragma warning(disable : 4996) // getenv: read once, never kept
#endif
    char const* const no_colour = getenv("NO_COLOR");
    if (no_colour != nullptr && *no_colour != '\0')
        return false;
    char const* const force = getenv("CLICOLOR_FORCE");
#if defined(_MSC_VER)
#  pragma warning(pop)
#endif
    if (force != nullptr && *force != '\0' && strcmp(force, "0") != 0)
        return true;
#if defined(_WIN32)
    return _isatty(fd) != 0;
#else
    return isatty(fd) != 0;
#endif
}

// The trace in `format` through the symbolising library; empty when it is
// not linked or answers nothing.
inline std::string formatted(stacktrace const& t, trace_format const& format, bool colour)
{
    static_assert(sizeof(frame) == sizeof(void const*), "frames are bare addresses");
    zelnor_callsnap_format c = ZELNOR_CALLSNAP_FORMAT_DEFAULT;
    c.show = (format.all_frames ? ZELNOR_CALLSNAP_SHOW_ALL_FRAMES : 0u)
           | (format.full_names ? ZELNOR_CALLSNAP_SHOW_FULL_NAMES : 0u)
           | (format.addresses ? ZELNOR_CALLSNAP_SHOW_ADDRESSES : 0u);
    c.name_width = format.name_width;
    c.source_lines = format.source_lines;
    c.colour = colour ? ZELNOR_CALLSNAP_COLOUR_ALWAYS : ZELNOR_CALLSNAP_COLOUR_NEVER;
    c.base_directory = format.base_directory.empty() ? nullptr : format.base_directory.c_str();
    void const* const* const frames = reinterpret_cast<void const* const*>(t.frames().data());
    std::string text(t.size() * 96 + 64, '\0');
    size_t needed = format_trace(frames, t.size(), t.not_recorded(), &c, &text[0], text.size());
    if (needed >= text.size()) {
        text.assign(needed + 1, '\0');
        needed = format_trace(frames, t.size(), t.not_recorded(), &c, &text[0], text.size());
        if (needed >= text.size())
            needed = text.size() - 1;
    }
    text.resize(needed);
    return text;
}

inline std::string trace_text(stacktrace const& t, trace_format const& format, bool colour)
{
    check_links();
    if (t.empty())
        return empty_trace_text(t.why_empty());
    std::string text = formatted(t, format, colour);
    if (!text.empty())
        return text;
    text = detail::to_string(t.frames().data(), t.size());
    if (!text.empty())
        return text;
    for (size_t i = 0; i < t.size(); ++i)
        text += '#' + std::to_string(i) + ' ' + address_text(t[i]) + '\n';
    return text;
}

} // namespace detail

// The trace as `format` says: by default the program's own frames, one line
// each, numbered as in the whole trace, with what is folded said on lines
// of its own; each line ended by a newline. addresses only when the
// decoding library answers nothing. An empty trace is one line that says
// so, and why when that is known. Colour only when `format` asks always.
inline std::string to_string(stacktrace const& t, trace_format const& format)
{
    return detail::trace_text(t, format, format.colour == colour_choice::always);
}

inline std::string to_string(stacktrace const& t)
{
    return to_string(t, trace_format());
}

inline std::ostream& operator<<(std::ostream& out, frame const& f)
{
    std::string const text = to_string(f);
    return out << (text.empty() ? detail::address_text(f) : text);
}

// The trace in the default format, in colour when `out` is std::cout,
// std::cerr or std::clog on a terminal.
inline std::ostream& operator<<(std::ostream& out, stacktrace const& t)
{
    return out << detail::trace_text(t, trace_format(), detail::colour_on(out, colour_choice::automatic));
}

// What the frame's code is: the program's own, the C++ standard library and
// runtime, another library or callsnap; unknown without the symbolising
// library.
inline frame_kind kind_of(frame const& f) noexcept
{
    return static_cast<frame_kind>(detail::frame_kind_of(f.address));
}

// Turns the throw capture off on the calling thread for its scope, then puts
// back what was there, so guards nest. Does nothing when the throw capture is
// not linked.
class capture_paused {
public:
    capture_paused() noexcept : switch_(capture_switch()), saved_(switch_ != nullptr ? *switch_ : 0)
    {
        if (switch_ != nullptr)
            *switch_ = 0;
    }
    ~capture_paused()
    {
        if (switch_ != nullptr)
            *switch_ = saved_;
    }
    capture_paused(capture_paused const&) = delete;
    capture_paused& operator=(capture_paused const&) = delete;

private:
    static unsigned char* capture_switch() noexcept { return detail::capture_switch(); }

    unsigned char* switch_;
    unsigned char saved_;
};

} // namespace callsnap
} // namespace zelnor

#endif
