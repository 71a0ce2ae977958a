// The decoding operations, answered from the symbol state. Nothing escapes:
// a failure (only running out of memory can fail here) answers empty.
#include <stdint.h>
#include <stdio.h>

#include <string.h>

#include "format/choices.h"
#include "format/frame_kind.h"
#include "format/trace_text.h"
#include "symbols/frame_text.h"
#include "symbols/resolver.h"
#include "zelnor/callsnap/format.h"
#include "zelnor/callsnap/frame.h"

namespace zelnor {
namespace callsnap {

namespace {

using symbols::append_frame;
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

// The trace format's C interface lives beside the decoding operations, so
// that a static program whose front end reaches it through a weak reference
// has it whenever it links them.
extern "C" int zelnor_callsnap_frame_kind_of(void const* address) noexcept
{
    try {
        zelnor::callsnap::frame const f(address);
        return static_cast<int>(zelnor::callsnap::format::kind_of_frame(*zelnor::callsnap::symbols::symbolise(&f, 1).front()));
    } catch (...) {
        return ZELNOR_CALLSNAP_FRAME_UNKNOWN;
    }
}

extern "C" size_t zelnor_callsnap_format_trace(void const* const* frames, size_t count, size_t not_recorded,
                                               zelnor_callsnap_format const* format, char* text,
                                               size_t text_size) noexcept
{
    if (text == nullptr)
        text_size = 0;
    if (text_size > 0)
        text[0] = '\0';
    if (frames == nullptr || count == 0)
        return 0;
    try {
        using zelnor::callsnap::frame;
        std::vector<frame> list;
        list.reserve(count);
        for (size_t i = 0; i < count; ++i)
            list.emplace_back(frames[i]);
        std::string const out = zelnor::callsnap::format::trace_text(
            frames, zelnor::callsnap::symbols::symbolise(list.data(), count), count, not_recorded,
            zelnor::callsnap::format::choices_of(format));
        if (text_size > 0) {
            size_t const n = out.size() < text_size ? out.size() : text_size - 1;
            memcpy(text, out.data(), n);
            text[n] = '\0';
        }
        return out.size();
    } catch (...) {
        return 0;
    }
}
