// The text of one frame: its address, then each place the symbol state knows.
#include "symbols/frame_text.h"

#include <stdint.h>
#include <stdio.h>

namespace zelnor {
namespace callsnap {
namespace symbols {

namespace {

// The result points into `path`'s own buffer, so it is valid only while `path` lives unchanged;
// "/usr/lib/libx.so" gives "libx.so".
char const* base_name(std::string const& path)
{
    size_t const slash = path.rfind('/');
    return path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
}

void append_place(std::string& out, source_place const& place)
{
    out += place.function.empty() ? "??" : place.function;
    // A known file with an unknown line still prints, as ":0".
    if (!place.file.empty()) {
        out += " at ";
        out += place.file;
        out += ':';
        out += std::to_string(place.line);
    }
}

} // namespace

void append_frame_text(std::string& out, void const* address, frame_symbols const& known)
{
    // "0x", two digits per byte and the terminator: 19 chars for 8-byte pointers.
    char text[2 + 2 * sizeof(void*) + 1];
    snprintf(text, sizeof text, "0x%0*jx", static_cast<int>(2 * sizeof(void*)),
             static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(address)));
    out += text;
    out += " in ";
    if (known.places.empty())
        out += "??";
    else
        append_place(out, known.places.front());
    if (!known.module.empty()) {
        out += " (";
        out += base_name(known.module);
        out += ')';
    }
    // Places run from the innermost outward, so each one is the function that the place before it
    // was inlined into.
    for (size_t i = 1; i < known.places.size(); ++i) {
        out += "\n    inlined into ";
        append_place(out, known.places[i]);
    }
}

} // namespace symbols
} // namespace callsnap
} // namespace zelnor
