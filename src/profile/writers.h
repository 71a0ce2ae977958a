// The profile's file forms, each built whole in memory (write.cpp picks one
// by the path's ending and writes it).
#ifndef ZELNOR_CALLSNAP_PROFILE_WRITERS_H
#define ZELNOR_CALLSNAP_PROFILE_WRITERS_H

#include <stddef.h>

#include "profile/names.h"
#include "profile/text.h"
#include "zelnor/callsnap/profile.h"

namespace zelnor {
namespace callsnap {
namespace profile {

// The names of a site's frames and their inlined calls, outermost first
// (the order of a folded line and a flame graph's rows), into a new array
// (free() it) of `*count` names; null when memory runs out.
char const** stack_names(frame_names& names, zelnor_callsnap_throw_site const& site, size_t* count) noexcept;

// The top sites as a table, each with its count, share, type, catch site and
// its trace in the readable format (raw lines without the symbolising
// library).
void write_text(text_buffer& out, zelnor_callsnap_exception_profile const& profile, frame_names& names) noexcept;

// One line per site: "outermost;...;innermost count", and one for the throws
// not counted, so that the lines add up to the total.
void write_folded(text_buffer& out, zelnor_callsnap_exception_profile const& profile, frame_names& names) noexcept;

// A pprof profile (profile.proto), gzip-compressed.
void write_pprof(text_buffer& out, zelnor_callsnap_exception_profile const& profile, frame_names& names) noexcept;

// A flame graph: the root at the bottom, each frame as wide as its throws.
void write_svg(text_buffer& out, zelnor_callsnap_exception_profile const& profile, frame_names& names) noexcept;

// `data` as a gzip member of stored deflate blocks: no compression library.
void put_gzip(text_buffer& out, char const* data, size_t size) noexcept;

} // namespace profile
} // namespace callsnap
} // namespace zelnor

#endif
