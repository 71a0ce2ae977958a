// A trace as text, with the choices of format/choices.h: which frames are
// shown, which are folded into a line that says so, how names and paths
// look.
#ifndef CALLSNAP_FORMAT_TRACE_TEXT_H
#define CALLSNAP_FORMAT_TRACE_TEXT_H

#include <stddef.h>

#include <string>
#include <vector>

#include "format/choices.h"
#include "symbols/resolver.h"

namespace zelnor {
namespace callsnap {
namespace format {

// The text of `count` frames (`known` holds what is known of each), each
// line ended by a newline; empty for no frames. `not_recorded` as for
// zelnor_callsnap_format_trace. Throws std::bad_alloc only.
std::string trace_text(void const* const* frames, std::vector<symbols::frame_symbols_ptr> const& known, size_t count,
                       size_t not_recorded, choices const& chosen);

// The text of `count` frames as the reports write them, in report_text.cpp
// apart from the rest, which callsnap-symbolize uses without the resolver: with the choices of
// CALLSNAP_FORMAT, in colour when standard error is a terminal. Throws
// std::bad_alloc only.
// A trace as long as `limit`, the most a report keeps, says it was cut.
std::string report_text(frame const* frames, size_t count, size_t limit);

} // namespace format
} // namespace callsnap
} // namespace zelnor

#endif
