// Frames named at write time. The names come from the symbolising library
// (zelnor_callsnap_symbols of this library's configuration) through its C
// interface: the program's own when it links one, else loaded with dlopen
// from this library's directory or the loader's path. So this library
// needs no C++ runtime of its own. Without the symbolising library a frame
// is named by its module and offset ("app+0x1139"), which callsnap-symbolize
// names later from the .txt profile's raw lines.
#ifndef ZELNOR_CALLSNAP_PROFILE_NAMES_H
#define ZELNOR_CALLSNAP_PROFILE_NAMES_H

#include <stddef.h>

#include "profile/id_map.h"
#include "zelnor/callsnap/describe.h"
#include "zelnor/callsnap/format.h"

namespace zelnor {
namespace callsnap {
namespace profile {

using places_function = size_t (*)(void const*, zelnor_callsnap_place*, size_t, char*, size_t, size_t*);
using format_function = size_t (*)(void const* const*, size_t, size_t, zelnor_callsnap_format const*, char*, size_t);

// The symbolising library's functions, or nulls.
struct symboliser {
    places_function places;
    format_function format_trace;
};

symboliser find_symboliser() noexcept;

// One place of a frame: the function, or a call inlined into it.
struct frame_place {
    char const* function; // never empty: unknown functions get "module+0xOFF" or the address
    char const* file;     // empty when unknown
    size_t line;
};

struct named_frame {
    size_t place_count; // at least 1
    frame_place* places; // innermost first
    char* text;          // the strings' storage
};

// The frames named so far, each once.
struct frame_names {
    symboliser from;
    id_map by_address;
    named_frame* frames;
    size_t count;
    size_t capacity;
};

// The places of the frame at the return address `address`; null when memory
// runs out.
named_frame const* name_frame(frame_names& names, void const* address) noexcept;
void release(frame_names& names) noexcept;

} // namespace profile
} // namespace callsnap
} // namespace zelnor

#endif
