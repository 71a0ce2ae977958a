// The decoding operations, answered from the symbol state. Nothing escapes:
// a failure (only running out of memory can fail here) answers empty.
#include "symbols/frame_text.h"
#include "symbols/resolver.h"
#include "zelnor/callsnap/frame.h"

namespace zelnor {
namespace callsnap {

namespace {

using symbols::source_place;

// One answer about the innermost function at the frame; empty or 0 when
// nothing is known.
template <typename Answer>
Answer innermost(frame const& f, Answer source_place::*member) noexcept
{
    try {
        auto const known = symbols::symbolise(&f, 1);
        auto const& places = known.front()->places;
        return places.empty() ? Answer() : places.front().*member;
    } catch (...) {
        return Answer();
    }
}

} // namespace

std::string frame::name() const noexcept
{
    return innermost(*this, &source_place::function);
}

std::string frame::source_file() const noexcept
{
    return innermost(*this, &source_place::file);
}

size_t frame::source_line() const noexcept
{
    return innermost(*this, &source_place::line);
}

std::string to_string(frame const& f) noexcept
{
    try {
        std::string out;
        symbols::append_frame_text(out, f.address, *symbols::symbolise(&f, 1).front());
        return out;
    } catch (...) {
        return std::string();
    }
}

namespace detail {

std::string to_string(frame const* frames, size_t frames_count) noexcept
{
    if (frames == nullptr)
        return std::string();
    try {
        auto const known = symbols::symbolise(frames, frames_count);
        std::string out;
        for (size_t i = 0; i < frames_count; ++i) {
            out += '#';
            out += std::to_string(i);
            out += ' ';
            symbols::append_frame_text(out, frames[i].address, *known[i]);
            out += '\n';
        }
        return out;
    } catch (...) {
        return std::string();
    }
}

} // namespace detail

} // namespace callsnap
} // namespace zelnor
