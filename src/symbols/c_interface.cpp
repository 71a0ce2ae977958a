// The C interface: the decoding answers written into the caller's storage,
// so that no C++ type and no pointer into this library crosses the boundary.
// Nothing escapes: running out of memory answers as if nothing were known.
#include <string.h>

#include "symbols/frame_text.h"
#include "symbols/resolver.h"
#include "zelnor/callsnap/describe.h"
#include "zelnor/callsnap/uncaught.h"

namespace {

using zelnor::callsnap::frame;
using zelnor::callsnap::symbols::frame_symbols;
using zelnor::callsnap::symbols::source_place;

zelnor::callsnap::symbols::frame_symbols_ptr symbols_at(void const* address)
{
    frame const f(address);
    return zelnor::callsnap::symbols::symbolise(&f, 1).front();
}

bool nothing_known(frame_symbols const& known)
{
    return known.module.empty() && known.places.empty();
}

// As snprintf copies: what fits before the NUL, always terminated.
void copy_cut(std::string const& text, char* out, size_t out_size)
{
    if (out_size == 0)
        return;
    size_t const n = text.size() < out_size ? text.size() : out_size - 1;
    memcpy(out, text.data(), n);
    out[n] = '\0';
}

// An address the symbol state knows only the object of still has one place:
// the unknown function in that object.
size_t place_count(frame_symbols const& known)
{
    return known.places.empty() ? (known.module.empty() ? 0 : 1) : known.places.size();
}

// The text the places' strings need: each string and its NUL, the module
// once for all of them.
size_t text_needed_for(frame_symbols const& known)
{
    size_t needed = known.module.size() + 1;
    if (known.places.empty())
        return place_count(known) == 0 ? 0 : needed + 2;
    for (source_place const& place : known.places)
        needed += place.function.size() + 1 + place.file.size() + 1;
    return needed;
}

char const* put_string(std::string const& text, char*& cursor)
{
    char* const start = cursor;
    memcpy(start, text.c_str(), text.size() + 1);
    cursor += text.size() + 1;
    return start;
}

} // namespace

extern "C" size_t zelnor_callsnap_describe(void const* address, char* text, size_t text_size) noexcept
{
    if (text == nullptr)
        text_size = 0;
    copy_cut(std::string(), text, text_size);
    try {
        auto const known = symbols_at(address);
        if (nothing_known(*known))
            return 0;
        std::string out;
        zelnor::callsnap::symbols::append_frame(out, address, *known);
        out += '\n';
        copy_cut(out, text, text_size);
        return out.size();
    } catch (...) {
        return 0;
    }
}

extern "C" size_t zelnor_callsnap_places(void const* address, zelnor_callsnap_place* places, size_t places_size,
                                         char* text, size_t text_size, size_t* text_needed) noexcept
{
    if (places == nullptr)
        places_size = 0;
    if (text == nullptr)
        text_size = 0;
    if (text_needed != nullptr)
        *text_needed = 0;
    try {
        auto const known = symbols_at(address);
        size_t const count = place_count(*known);
        size_t const needed = text_needed_for(*known);
        if (text_needed != nullptr)
            *text_needed = needed;
        bool const strings = count > 0 && places_size > 0 && text_size >= needed;
        char* cursor = text;
        char const* const module = strings ? put_string(known->module, cursor) : nullptr;
        source_place const unknown;
        for (size_t i = 0; i < count && i < places_size; ++i) {
            source_place const& place = known->places.empty() ? unknown : known->places[i];
            places[i].function = strings ? put_string(place.function, cursor) : nullptr;
            places[i].file = strings ? put_string(place.file, cursor) : nullptr;
            places[i].module = module;
            places[i].line = place.line;
        }
        return count;
    } catch (...) {
        if (text_needed != nullptr)
            *text_needed = 0;
        return 0;
    }
}

extern "C" void zelnor_callsnap_print_uncaught_exceptions(void) noexcept
{
    zelnor::callsnap::print_uncaught_exceptions();
}
