// Names for the raw lines of a report made where the process itself cannot
// safely symbolise: a child does it, and the caller waits for it only until
// a deadline.
#ifndef CALLSNAP_REPORTS_CRASH_NAMES_H
#define CALLSNAP_REPORTS_CRASH_NAMES_H

#include <stddef.h>

#include "reports/raw_frames.h"

namespace zelnor {
namespace callsnap {
namespace reports {

// Looks for callsnap-symbolize once, outside any handler: the path in
// CALLSNAP_SYMBOLIZER (empty: none), else beside this library's install
// tree's bin/, else beside this library (a build tree).
void find_symbolizer() noexcept;

// Async-signal-safe. Writes "names:" and the frames with functions, files
// and lines to standard error, or says why there are none.
void write_crash_names(raw_frame const* frames, size_t count, int deadline_seconds) noexcept;

} // namespace reports
} // namespace callsnap
} // namespace zelnor

#endif
