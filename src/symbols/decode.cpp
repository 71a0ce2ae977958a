// The decoding operations, answered from the symbol state. Nothing escapes:
// a failure (only running out of memory can fail here) answers empty.
#include <stdint.h>
#include <stdio.h>

#include "symbols/resolver.h"
#include "zelnor/callsnap/frame.h"

namespace zelnor {
namespace callsnap {

namespace {

using symbols::frame_symbols;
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

char const* base_name(std::string const& path)
{
    size_t const slash = path.rfind('/');
    return path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
}

void append_place(std::string& out, source_place const& place)
{
    out += place.function.empty() ? "??" : place.function;
    if (!place.file.empty()) {
        out += " at ";
        out += place.file;
        out += ':';
        out += std::to_string(place.line);
    }
}

// "0x… in f() at file:line (module)", then one line per function that f was
// inlined into. An unnamed function gets "(module+0x…)", its offset in the
// module, so that the line can be symbolised later from the module's file.
// No newline at the end.
void append_frame(std::string& out, void const* address, frame_symbols const& known)
{
    char text[2 + 2 * sizeof(void*) + 1];
    snprintf(text, sizeof text, "0x%0*jx", static_cast<int>(2 * sizeof(void*)),
             static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(address)));
    out += text;
    out += " in ";
    bool const unnamed = known.places.empty() || known.places.front().function.empty();
    if (known.places.empty())
        out += "??";
    else
        append_place(out, known.places.front());
    if (!known.module.empty()) {
        out += " (";
        out += base_name(known.module);
        if (unnamed && known.has_offset) {
            char offset[4 + 2 * sizeof(uintptr_t)];
            snprintf(offset, sizeof offset, "+0x%jx", static_cast<uintmax_t>(known.offset));
            out += offset;
        }
        out += ')';
    }
    for (size_t i = 1; i < known.places.size(); ++i) {
        out += "\n    inlined into ";
        append_place(out, known.places[i]);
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
        append_frame(out, f.address, *symbols::symbolise(&f, 1).front());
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
            append_frame(out, frames[i].address, *known[i]);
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
