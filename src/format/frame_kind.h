// What a frame's code is, told from its module, its source file and its
// name: the program's own, the C++ standard library and runtime, another
// library, or callsnap itself.
#ifndef CALLSNAP_FORMAT_FRAME_KIND_H
#define CALLSNAP_FORMAT_FRAME_KIND_H

#include <string>

#include "symbols/resolver.h"
#include "zelnor/callsnap/format.h"

namespace zelnor {
namespace callsnap {
namespace format {

// The kind of one place of a frame in `module` (a path; empty when no
// object holds the address). Throws nothing.
frame_kind kind_of_place(std::string const& module, symbols::source_place const& place) noexcept;

// The kind of a frame's innermost code.
frame_kind kind_of_frame(symbols::frame_symbols const& known) noexcept;

} // namespace format
} // namespace callsnap
} // namespace zelnor

#endif
