// Capture of the calling thread's return addresses, and the dump operations.
// Exported by both backends: link exactly one of them.
//
// C++ declarations that include no C++ standard library header, so that code
// built without one can use them.
#ifndef ZELNOR_CALLSNAP_FRAMES_H
#define ZELNOR_CALLSNAP_FRAMES_H

#include <stddef.h>

#include "zelnor/callsnap/export.h"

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

#endif
