/* How a trace is written: which frames it shows, how names and paths look,
   colour. The C interface of the symbolising library, usable from C99 and
   C++; the C++ front end (stacktrace.h) takes the same choices as the record
   zelnor::callsnap::trace_format.

   The default keeps the program's own frames and folds the rest: callsnap's
   own frames are left out, each run of C++ standard-library and runtime
   frames becomes one line ("   ... 9 frames in the C++ standard library"),
   a recursion becomes its first round and a count, and long names fold their
   template arguments and parameter lists.

   The reports, which take no arguments, read the same choices from the
   environment variable CALLSNAP_FORMAT: a comma- or space-separated list of
   "full" (all frames, full names and addresses), "all-frames",
   "full-names", "addresses", "source" or "source=N" (N lines either side;
   2 for "source"), "width=N", "colour=always|never|auto" (or "color"),
   "base=DIR". An unknown word is said once on standard error. */
#ifndef ZELNOR_CALLSNAP_FORMAT_H
#define ZELNOR_CALLSNAP_FORMAT_H

#include <stddef.h>

#include "zelnor/callsnap/export.h"

#if defined(__cplusplus)
extern "C" {
#endif

/* What a frame's code is, from its module, its source file and its name. */
typedef enum zelnor_callsnap_frame_kind {
    ZELNOR_CALLSNAP_FRAME_UNKNOWN = 0,          /* nothing is known of the address */
    ZELNOR_CALLSNAP_FRAME_PROGRAM = 1,          /* the program's own code */
    ZELNOR_CALLSNAP_FRAME_STANDARD_LIBRARY = 2, /* the C++ standard library and the language runtime:
                                                   libstdc++, libc++, libc, libgcc, the loader, and
                                                   their headers' code inlined into the program */
    ZELNOR_CALLSNAP_FRAME_OTHER_LIBRARY = 3,    /* any other library */
    ZELNOR_CALLSNAP_FRAME_CALLSNAP = 4          /* callsnap itself */
} zelnor_callsnap_frame_kind;

/* The bits of zelnor_callsnap_format's `show`. */
#define ZELNOR_CALLSNAP_SHOW_ALL_FRAMES 1u /* no folding: every frame, callsnap's own included */
#define ZELNOR_CALLSNAP_SHOW_FULL_NAMES 2u /* names as the demangler spells them, however long */
#define ZELNOR_CALLSNAP_SHOW_ADDRESSES 4u  /* each frame's return address */

typedef enum zelnor_callsnap_colour {
    ZELNOR_CALLSNAP_COLOUR_NEVER = 0,
    ZELNOR_CALLSNAP_COLOUR_ALWAYS = 1,
    /* Colour when standard error is a terminal, as the reports do: never with
       NO_COLOR set, always with CLICOLOR_FORCE set (not "0"). */
    ZELNOR_CALLSNAP_COLOUR_FOR_STDERR = 2
} zelnor_callsnap_colour;

typedef struct zelnor_callsnap_format {
    unsigned show;              /* ZELNOR_CALLSNAP_SHOW_* bits */
    unsigned name_width;        /* longer names are shortened; 0: the default width */
    unsigned source_lines;      /* lines of source shown either side of each of the
                                   program's frames; 0: none */
    int colour;                 /* a zelnor_callsnap_colour */
    char const* base_directory; /* files under it are written relative to it; null: none */
} zelnor_callsnap_format;

/* The default choices: what a zero-filled record also means. */
#define ZELNOR_CALLSNAP_FORMAT_DEFAULT {0u, 0u, 0u, ZELNOR_CALLSNAP_COLOUR_NEVER, NULL}

/* The kind of the innermost code at the frame `address`. */
ZELNOR_CALLSNAP_API int zelnor_callsnap_frame_kind_of(void const* address) ZELNOR_CALLSNAP_NOEXCEPT;

/* The text of `count` frames (innermost first, as collect stores them),
   written as `format` says, into `text`,
   NUL-terminated and cut to fit `text_size`. `not_recorded` says the trace
   was cut: how many frames further out were not recorded, or (size_t)-1
   when that many is not known; 0 for a whole trace. Returns the length the
   whole text needs, without its NUL, as snprintf does. Never writes past
   `text_size`; `text` may be null when `text_size` is 0. A null `format`
   takes the reports' choices: the defaults as CALLSNAP_FORMAT changes them,
   without colour unless it asks. */
ZELNOR_CALLSNAP_API size_t zelnor_callsnap_format_trace(void const* const* frames, size_t count, size_t not_recorded,
                                                        zelnor_callsnap_format const* format, char* text,
                                                        size_t text_size) ZELNOR_CALLSNAP_NOEXCEPT;

#if defined(__cplusplus)
} /* extern "C" */
#endif

#if defined(__cplusplus)
#include <string>

namespace zelnor {
namespace callsnap {

// What a frame's code is; see zelnor_callsnap_frame_kind.
enum class frame_kind : int {
    unknown = ZELNOR_CALLSNAP_FRAME_UNKNOWN,
    program = ZELNOR_CALLSNAP_FRAME_PROGRAM,
    standard_library = ZELNOR_CALLSNAP_FRAME_STANDARD_LIBRARY,
    other_library = ZELNOR_CALLSNAP_FRAME_OTHER_LIBRARY,
    callsnap = ZELNOR_CALLSNAP_FRAME_CALLSNAP,
};

enum class colour_choice : unsigned char {
    // On a terminal: operator<< on std::cout, std::cerr or std::clog when
    // that stream's file is a terminal (NO_COLOR and CLICOLOR_FORCE
    // honoured); never for to_string, whose text may go anywhere.
    automatic,
    never,
    always,
};

// How to_string and operator<< write a trace. The defaults fold what is not
// the program's own code (see zelnor_callsnap_format); full() shows all.
struct trace_format {
    bool all_frames = false;   // every frame, unfolded, callsnap's own included
    bool full_names = false;   // names however long
    bool addresses = false;    // each frame's return address
    unsigned name_width = 0;   // longer names are shortened; 0: the default width
    unsigned source_lines = 0; // source lines either side of each of the program's frames
    colour_choice colour = colour_choice::automatic;
    std::string base_directory; // files under it are written relative to it

    static trace_format full()
    {
        trace_format f;
        f.all_frames = f.full_names = f.addresses = true;
        return f;
    }
};

} // namespace callsnap
} // namespace zelnor
#endif

#endif
