/* The C interface of the symbolising library (zelnor_callsnap_symbols), the
   same on every platform and usable from C99 and C++. Nothing here hands out
   a pointer into the library's own memory or a C++ type, so any C or C++
   runtime, or another language's foreign-function interface, can call it. */
#ifndef ZELNOR_CALLSNAP_DESCRIBE_H
#define ZELNOR_CALLSNAP_DESCRIBE_H

#include <stddef.h>

#include "zelnor/callsnap/export.h"

#if defined(__cplusplus)
extern "C" {
#endif

/* What to_string gives for the frame at `address` (one line for the frame
   and one per inlined call, each ended by a newline), written into `text`
   NUL-terminated and cut to fit `text_size` bytes. Returns the length the
   whole text needs, without its NUL, as snprintf does; 0, and an empty text,
   when nothing can be known of the address. Never writes past `text_size`;
   `text` may be null when `text_size` is 0. */
ZELNOR_CALLSNAP_API size_t zelnor_callsnap_describe(void const* address, char* text,
                                                    size_t text_size) ZELNOR_CALLSNAP_NOEXCEPT;

/* One place of a frame: the function itself, or one call inlined into it.
   The strings point into the caller's own text buffer, and are empty when
   unknown; `line` is 0 when unknown. */
typedef struct zelnor_callsnap_place {
    char const* function;
    char const* file;
    char const* module;
    size_t line;
} zelnor_callsnap_place;

/* The places of the frame at `address`, innermost inlined call first, the
   function the address lies in last. Returns how many places there are and
   stores into `*text_needed` (when not null) how many bytes of text their
   strings need. Fills the first min(count, places_size) entries of `places`;
   their strings are written into `text` when it holds `*text_needed` bytes,
   otherwise every string pointer is null. Call once with zero sizes to learn
   both sizes. 0 when nothing can be known of the address. */
ZELNOR_CALLSNAP_API size_t zelnor_callsnap_places(void const* address, zelnor_callsnap_place* places,
                                                  size_t places_size, char* text, size_t text_size,
                                                  size_t* text_needed) ZELNOR_CALLSNAP_NOEXCEPT;

/* The C form of zelnor::callsnap::print_uncaught_exceptions(). */
ZELNOR_CALLSNAP_API void zelnor_callsnap_print_uncaught_exceptions(void) ZELNOR_CALLSNAP_NOEXCEPT;

/* The C form of zelnor::callsnap::print_crashes(). */
ZELNOR_CALLSNAP_API void zelnor_callsnap_print_crashes(void) ZELNOR_CALLSNAP_NOEXCEPT;

#if defined(__cplusplus)
} /* extern "C" */
#endif

#endif
