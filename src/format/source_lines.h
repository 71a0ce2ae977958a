// Lines of a source file around a frame's line, for traces that show them.
#ifndef CALLSNAP_FORMAT_SOURCE_LINES_H
#define CALLSNAP_FORMAT_SOURCE_LINES_H

#include <stddef.h>

#include <map>
#include <string>
#include <vector>

namespace zelnor {
namespace callsnap {
namespace format {

// The files read for one trace, each once: its lines, none when it is not a
// readable regular file.
using source_cache = std::map<std::string, std::vector<std::string>>;

// "      41 | text" for each line within `around` of `line`, the line itself
// marked "    > 42 | text", each ended by a newline; nothing when the file
// cannot be read or has no such line. Throws std::bad_alloc only.
void append_source_lines(std::string& out, source_cache& files, std::string const& file, size_t line, unsigned around);

} // namespace format
} // namespace callsnap
} // namespace zelnor

#endif
