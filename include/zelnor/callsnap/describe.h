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
   unknown; `line` is 0 when unknown. `module` is the path of the loaded
   object's file, symbolic links resolved (as /proc/self/maps names it), the
   same for every place of a frame. */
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
   both sizes. 0 when nothing can be known of the address; one place with
   only the module when the object is known and the function is not. */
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

/* The C++ helpers need the C++ library, which some builds have none of (the
   Windows DLLs built against Wine's headers). */
#if defined(__cplusplus) && defined(__has_include)
#  if __has_include(<string>)
#    define ZELNOR_CALLSNAP_DESCRIBE_CXX_HELPERS 1
#  endif
#elif defined(__cplusplus)
#  define ZELNOR_CALLSNAP_DESCRIBE_CXX_HELPERS 1
#endif

#if defined(ZELNOR_CALLSNAP_DESCRIBE_CXX_HELPERS)
#include <string>
#include <vector>

namespace zelnor {
namespace callsnap {

/* The C interface as std::string and std::vector, built here in the caller's
   own C++ library: no C++ type crosses the library boundary, so this serves
   any C++ runtime (and, on Windows, any runtime flavour). */

/* What to_string gives for the frame at `address`, each line ended by a
   newline; empty when nothing can be known. */
inline std::string describe(void const* address)
{
    std::string text(256, '\0');
    size_t needed = zelnor_callsnap_describe(address, &text[0], text.size());
    if (needed >= text.size()) {
        /* An object loaded or unloaded in between may change the answer:
           whatever the second call says, keep what it wrote. */
        text.assign(needed + 1, '\0');
        needed = zelnor_callsnap_describe(address, &text[0], text.size());
        if (needed >= text.size())
            needed = text.size() - 1;
    }
    text.resize(needed);
    return text;
}

/* One place of a frame; see zelnor_callsnap_place. */
struct place {
    std::string function;
    std::string file;
    std::string module;
    size_t line = 0;
};

/* The places of the frame at `address`, innermost inlined call first; empty
   when nothing can be known. */
inline std::vector<place> places_of(void const* address)
{
    std::vector<place> out;
    for (int attempt = 0; attempt < 4; ++attempt) {
        size_t text_size = 0;
        size_t const count = zelnor_callsnap_places(address, nullptr, 0, nullptr, 0, &text_size);
        if (count == 0)
            return out;
        std::vector<zelnor_callsnap_place> places(count);
        std::vector<char> text(text_size);
        size_t needed = 0;
        /* Answered the same as the first call unless an object came or went
           in between; then ask again. */
        if (zelnor_callsnap_places(address, places.data(), count, text.data(), text.size(), &needed) != count
            || needed != text_size)
            continue;
        for (zelnor_callsnap_place const& p : places)
            out.push_back(place{p.function, p.file, p.module, p.line});
        return out;
    }
    return out;
}

} // namespace callsnap
} // namespace zelnor
#endif

#endif
