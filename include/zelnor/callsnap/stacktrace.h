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

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "zelnor/callsnap/frame.h"
#include "zelnor/callsnap/frames.h"
#include "zelnor/callsnap/onthrow.h"

#if defined(_MSC_VER)
#  define ZELNOR_CALLSNAP_NOINLINE __declspec(noinline)
#else
#  define ZELNOR_CALLSNAP_NOINLINE __attribute__((noinline))
#endif

// A program reaches the throw capture through weak references: this header
// does not pull it in, and answers empty without it. The libraries
// themselves, which define some of these, see the plain declarations.
#if defined(__ELF__) && !defined(ZELNOR_CALLSNAP_BUILDING)
#  define ZELNOR_CALLSNAP_WEAK_LINKS 1
extern "C" ZELNOR_CALLSNAP_API void const* const* zelnor_callsnap_impl_current_exception_callsnap(void) noexcept
    __attribute__((weak));
extern "C" ZELNOR_CALLSNAP_API unsigned char* zelnor_callsnap_impl_ref_capture_callsnaps_at_throw(void) noexcept
    __attribute__((weak));
#else
#  define ZELNOR_CALLSNAP_WEAK_LINKS 0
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

    // Up to `max` frames of the calling thread, starting `skip` frames out
    // from the caller of current (0: the caller's own frame first). Kept out
    // of line so that it is always exactly one frame to leave out.
    ZELNOR_CALLSNAP_NOINLINE static stacktrace current(size_t skip = 0, size_t max = 256)
    {
        // 0 is collect itself, 1 is here.
        size_t const own = 2;
        if (max == 0 || skip > SIZE_MAX - own)
            return stacktrace();
        std::vector<void const*> addresses(max);
        size_t const n = detail::this_thread_frames::collect(addresses.data(), max, skip + own);
        std::vector<frame> frames;
        frames.reserve(n);
        for (size_t i = 0; i < n; ++i)
            frames.emplace_back(addresses[i]);
        return stacktrace(std::move(frames));
    }

    // Inside a catch clause: the frames where the throw capture saw the
    // exception being handled thrown; empty when none was recorded or the
    // throw capture is not linked. For where it was first thrown across
    // threads, see origin_of_current_exception (origin.h).
    static stacktrace from_current_exception()
    {
#if ZELNOR_CALLSNAP_WEAK_LINKS
        if (zelnor_callsnap_impl_current_exception_callsnap == nullptr)
            return stacktrace();
#endif
        return stacktrace(trace_of(zelnor_callsnap_impl_current_exception_callsnap()));
    }

    size_t size() const noexcept { return frames_.size(); }
    bool empty() const noexcept { return frames_.empty(); }
    frame const& operator[](size_t i) const noexcept { return frames_[i]; }
    const_iterator begin() const noexcept { return frames_.begin(); }
    const_iterator end() const noexcept { return frames_.end(); }
    std::vector<frame> const& frames() const noexcept { return frames_; }

    friend bool operator==(stacktrace const& a, stacktrace const& b) noexcept { return a.frames_ == b.frames_; }
    friend bool operator!=(stacktrace const& a, stacktrace const& b) noexcept { return !(a == b); }

private:
    std::vector<frame> frames_;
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

// One line per frame and per inlined call, numbered from #0, each ended by a
// newline; addresses only when the decoding library answers nothing.
inline std::string to_string(stacktrace const& t)
{
    std::string text = detail::to_string(t.frames().data(), t.size());
    if (!text.empty())
        return text;
    for (size_t i = 0; i < t.size(); ++i)
        text += '#' + std::to_string(i) + ' ' + detail::address_text(t[i]) + '\n';
    return text;
}

inline std::ostream& operator<<(std::ostream& out, frame const& f)
{
    std::string const text = to_string(f);
    return out << (text.empty() ? detail::address_text(f) : text);
}

inline std::ostream& operator<<(std::ostream& out, stacktrace const& t)
{
    return out << to_string(t);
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
    static unsigned char* capture_switch() noexcept
    {
#if ZELNOR_CALLSNAP_WEAK_LINKS
        if (zelnor_callsnap_impl_ref_capture_callsnaps_at_throw == nullptr)
            return nullptr;
#endif
        return zelnor_callsnap_impl_ref_capture_callsnaps_at_throw();
    }

    unsigned char* switch_;
    unsigned char saved_;
};

} // namespace callsnap
} // namespace zelnor

#endif
