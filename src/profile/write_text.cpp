/*
 * Prints the profile as plain text: a summary, then the sites in the order the profile holds them,
 * each with its share, type, handler and trace. The trace is readable when names.from has a
 * format_trace function, and otherwise raw lines to be named later. Both forms pass through
 * put_indented, and both set out.failed when memory for them runs out.
 */
#include <stdlib.h>
#include <string.h>

#include "profile/writers.h"
#include "reports/raw_frames.h"

namespace zelnor {
namespace callsnap {
namespace profile {

namespace {

// The most sites the table shows; the rest are summed up in one line.
constexpr size_t shown_sites = 100;

// An empty file or a line of 0 is left out, so a place reads f, f at a.cpp or f at a.cpp:12.
void put_place(text_buffer& out, frame_place const& place) noexcept
{
    put(out, place.function);
    if (place.file[0] != '\0') {
        put(out, " at ");
        put(out, place.file);
        if (place.line != 0) {
            put_char(out, ':');
            put_decimal(out, place.line);
        }
    }
}

// Each line of `text` indented.
void put_indented(text_buffer& out, char const* text, size_t size) noexcept
{
    bool line_start = true;
    for (size_t i = 0; i < size; ++i) {
        if (line_start)
            put(out, "    ");
        put_char(out, text[i]);
        line_start = text[i] == '\n';
    }
    // The indent waits for a line's first character, so a closing line end adds no empty indented
    // line; text without one gets it here.
    if (!line_start)
        put_char(out, '\n');
}

void put_readable_trace(text_buffer& out, format_function format_trace, zelnor_callsnap_throw_site const& site) noexcept
{
    // The site tells only that its trace was cut, not by how much, so the largest size_t is passed
    // instead of a number.
    size_t const not_recorded = site.trace_cut ? static_cast<size_t>(-1) : 0;
    zelnor_callsnap_format const choices = ZELNOR_CALLSNAP_FORMAT_DEFAULT;
    // This first call has no buffer and measures the text; the second one fills it. The extra byte
    // is for the terminator, and the copy is held to the measured length.
    size_t const needed = format_trace(site.frames, site.frame_count, not_recorded, &choices, nullptr, 0);
    char* const text = static_cast<char*>(malloc(needed + 1));
    if (text == nullptr) {
        out.failed = true;
        return;
    }
    size_t const written = format_trace(site.frames, site.frame_count, not_recorded, &choices, text, needed + 1);
    put_indented(out, text, written < needed ? written : needed);
    free(text);
}

// The lines callsnap-symbolize reads, each frame by its module, offset and
// build-id.
void put_raw_trace(text_buffer& out, zelnor_callsnap_throw_site const& site) noexcept
{
    using reports::raw_frame;
    // The extra entry keeps the request above zero: with no frames, calloc might return null,
    // which would pass for a failure.
    raw_frame* const frames = static_cast<raw_frame*>(calloc(site.frame_count + 1, sizeof(raw_frame)));
    if (frames == nullptr) {
        out.failed = true;
        return;
    }
    for (size_t i = 0; i < site.frame_count; ++i)
        frames[i].address = reinterpret_cast<uintptr_t>(site.frames[i]);
    // The addresses must all be set by now, as the modules are looked up for the whole array at
    // once.
    reports::find_raw_modules(frames, site.frame_count);
    reports::safe_text line;
    for (size_t i = 0; i < site.frame_count; ++i) {
        line.size = 0;
        reports::append_raw_line(line, i, frames[i]);
        put_indented(out, line.data, line.size);
    }
    free(frames);
}

} // namespace

void write_text(text_buffer& out, zelnor_callsnap_exception_profile const& profile, frame_names& names) noexcept
{
    put(out, "Exception profile: ");
    put_decimal(out, profile.total_throws);
    put(out, profile.total_throws == 1 ? " throw from " : " throws from ");
    put_decimal(out, profile.site_count);
    put(out, profile.site_count == 1 ? " throw site" : " throw sites");
    put(out, ", ");
    put_decimal(out, profile.not_counted);
    put(out, " not counted (table full)\n");
    if (names.from.format_trace == nullptr)
        put(out, "Frames as raw lines: name them with callsnap-symbolize.\n");
    size_t const shown = profile.site_count < shown_sites ? profile.site_count : shown_sites;
    for (size_t s = 0; s < shown; ++s) {
        zelnor_callsnap_throw_site const& site = profile.sites[s];
        put(out, "\n#");
        put_decimal(out, s + 1);
        put(out, "  ");
        put_decimal(out, site.count);
        put(out, site.count == 1 ? " throw  " : " throws  ");
        // 3 of 8 throws print as 37.5; a total of 0 gives 0.0 instead of a division by zero.
        double const share = profile.total_throws > 0 ? 100.0 * site.count / profile.total_throws : 0.0;
        put_fixed(out, share, 1);
        put(out, "%  ");
        put(out, site.type_name[0] != '\0' ? site.type_name : "(unknown type)");
        put_char(out, '\n');
        put(out, "  caught in ");
        // A null from name_frame does not fail the report here, unlike in stack_names.
        named_frame const* const caught = site.caught_at != nullptr ? name_frame(names, site.caught_at) : nullptr;
        if (caught != nullptr)
            put_place(out, caught->places[0]);
        else
            put(out, "(not seen)");
        if (site.caught_elsewhere)
            put(out, " (and elsewhere)");
        put_char(out, '\n');
        // The readable format says itself where a trace was cut.
        if (names.from.format_trace != nullptr) {
            put_readable_trace(out, names.from.format_trace, site);
        } else {
            put_raw_trace(out, site);
            if (site.trace_cut) {
                put(out, "    (the trace goes on beyond ");
                put_decimal(out, ZELNOR_CALLSNAP_PROFILE_FRAMES);
                put(out, " frames)\n");
            }
        }
    }
    // With 250 sites, 100 are listed and this line covers the other 150, so the listed counts and
    // this sum still add up to the throws of all sites.
    if (shown < profile.site_count) {
        uint64_t rest = 0;
        for (size_t s = shown; s < profile.site_count; ++s)
            rest += profile.sites[s].count;
        put(out, "\n... ");
        put_decimal(out, profile.site_count - shown);
        put(out, " more throw sites with ");
        put_decimal(out, rest);
        put(out, " throws\n");
    }
}

} // namespace profile
} // namespace callsnap
} // namespace zelnor
