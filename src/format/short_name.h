// Long demangled names made readable: template arguments, then parameter
// lists, folded to "<...>" and "(...)" until the name fits.
#ifndef CALLSNAP_FORMAT_SHORT_NAME_H
#define CALLSNAP_FORMAT_SHORT_NAME_H

#include <stddef.h>

#include <string>

namespace zelnor {
namespace callsnap {
namespace format {

// `name` as it is when it fits in `width` characters, else with every
// outermost template argument list folded, then, if still too long, every
// outermost parameter list. Operators ("operator<<", "operator()") and
// "(anonymous namespace)" stay whole. Throws std::bad_alloc only.
std::string short_name(std::string const& name, size_t width);

} // namespace format
} // namespace callsnap
} // namespace zelnor

#endif
