/* Capture of the calling thread's return addresses, and the dump operations.
   Exported by both backends: link exactly one of them.

   C++ declarations that include no C++ standard library header, so that code
   built without one can use them; C programs get collect alone, as
   zelnor_callsnap_collect (below). */
#ifndef ZELNOR_CALLSNAP_FRAMES_H
#define ZELNOR_CALLSNAP_FRAMES_H

#include <stddef.h>

#include "zelnor/callsnap/export.h"

#if defined(__cplusplus)

namespace zelnor {
namespace callsnap {
namespace detail {

class this_thread_frames {
public:
    // Stores up to `max` return addresses of the calling thread into `out`,
    // innermost first, and returns how many it stored. `skip` counts outward
    // from collect's own frame: 0 keeps an address inside collect, 1 starts
    // at the caller. Allocates nothing and takes no lock.
    ZELNOR_CALLSNAP_API static size_t collect(void const** out, size_t max, size_t skip) noexcept;
};

// Neither backend writes anything: both forms answer 0.
ZELNOR_CALLSNAP_API size_t dump(char const* path, void const* const* frames, size_t frames_count) noexcept;
ZELNOR_CALLSNAP_API size_t dump(void* handle, void const* const* frames, size_t frames_count) noexcept;

} // namespace detail
} // namespace callsnap
} // namespace zelnor

#elif defined(__ELF__)

/* The backend's collect itself, under a C name: the declaration binds the
   C++ symbol it exports, so C adds no export, and `skip` counts exactly as
   from C++ (1 starts at the caller of zelnor_callsnap_collect). */
#  if defined(__LP64__)
#    define ZELNOR_CALLSNAP_COLLECT_SYMBOL "_ZN6zelnor8callsnap6detail18this_thread_frames7collectEPPKvmm"
#  else
#    define ZELNOR_CALLSNAP_COLLECT_SYMBOL "_ZN6zelnor8callsnap6detail18this_thread_frames7collectEPPKvjj"
#  endif
size_t zelnor_callsnap_collect(void const** out, size_t max, size_t skip) __asm__(ZELNOR_CALLSNAP_COLLECT_SYMBOL);

#endif

#endif
