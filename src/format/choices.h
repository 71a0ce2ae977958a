// The choices of a trace's text, from the C record, the C++ record's C form
// or the environment (CALLSNAP_FORMAT, for the reports).
#ifndef CALLSNAP_FORMAT_CHOICES_H
#define CALLSNAP_FORMAT_CHOICES_H

#include <stddef.h>

#include <string>

#include "zelnor/callsnap/format.h"

namespace zelnor {
namespace callsnap {
namespace format {

// Names longer than this are shortened unless asked otherwise.
constexpr size_t default_name_width = 96;
// Lines either side of a frame's line for "source" without a count.
constexpr unsigned default_source_lines = 2;

struct choices {
    bool all_frames = false;
    bool full_names = false;
    bool addresses = false;
    size_t name_width = default_name_width;
    unsigned source_lines = 0;
    bool colour = false;
    std::string base_directory; // without a trailing slash; empty for none
};

// `format` read; null as the environment says (environment_choices, no
// colour unless it asks). Throws std::bad_alloc only.
choices choices_of(zelnor_callsnap_format const* format);

// The defaults as CALLSNAP_FORMAT changes them (the reports' choices), with
// colour as `colour` unless it says otherwise; an unknown word is said once
// on standard error. Throws std::bad_alloc only.
choices environment_choices(bool colour);

// Whether text for standard error gets colour: a terminal, unless NO_COLOR
// is set; CLICOLOR_FORCE (but "0") forces it.
bool colour_for_stderr() noexcept;

} // namespace format
} // namespace callsnap
} // namespace zelnor

#endif
