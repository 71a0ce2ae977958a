/*
 * Writes one line per throw site in the folded form that flame graph tools read: frames from the
 * outermost in, then the count. stack_names turns a site's addresses into names, and the SVG
 * writer builds its tree from the same function.
 */
#include <stdlib.h>

#include "profile/writers.h"

namespace zelnor {
namespace callsnap {
namespace profile {

namespace {

// ';' separates frames and the last ' ' the count: a name keeps its spaces
// but no ';' and no line break.
void put_frame_name(text_buffer& out, char const* name) noexcept
{
    for (char const* c = name; *c != '\0'; ++c)
        put_char(out, *c == ';' || *c == '\n' || *c == '\r' ? '_' : *c);
}

} // namespace

// Frames are stored innermost first, and so are the inlined places within one, so both loops run
// backwards: frames g and main, where g has the places inl and g, give main, g, inl. The caller
// frees the array but not the strings, which belong to the frames.
char const** stack_names(frame_names& names, zelnor_callsnap_throw_site const& site, size_t* count) noexcept
{
    *count = 0;
    size_t total = 0;
    for (size_t i = 0; i < site.frame_count; ++i) {
        named_frame const* const frame = name_frame(names, site.frames[i]);
        if (frame == nullptr)
            return nullptr;
        total += frame->place_count;
    }
    // The extra slot keeps the request above 0 bytes, for which malloc may return null and look
    // like a failure.
    char const** const out = static_cast<char const**>(malloc((total + 1) * sizeof(char const*)));
    if (out == nullptr)
        return nullptr;
    for (size_t i = site.frame_count; i-- > 0;) {
        // This relies on name_frame answering again for each address that the first pass named.
        named_frame const* const frame = name_frame(names, site.frames[i]);
        for (size_t p = frame->place_count; p-- > 0;)
            out[(*count)++] = frame->places[p].function;
    }
    return out;
}

void write_folded(text_buffer& out, zelnor_callsnap_exception_profile const& profile, frame_names& names) noexcept
{
    for (size_t s = 0; s < profile.site_count; ++s) {
        size_t count = 0;
        char const** const stack = stack_names(names, profile.sites[s], &count);
        if (stack == nullptr) {
            out.failed = true;
            return;
        }
        for (size_t i = 0; i < count; ++i) {
            if (i > 0)
                put_char(out, ';');
            put_frame_name(out, stack[i]);
        }
        // The count needs a stack before it, even when no frame was recorded.
        if (count == 0)
            put(out, "[no frames]");
        put_char(out, ' ');
        put_decimal(out, profile.sites[s].count);
        put_char(out, '\n');
        free(stack);
    }
    if (profile.not_counted > 0) {
        put(out, "[not counted: table full] ");
        put_decimal(out, profile.not_counted);
        put_char(out, '\n');
    }
}

} // namespace profile
} // namespace callsnap
} // namespace zelnor
