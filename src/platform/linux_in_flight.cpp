// The count of exceptions in flight, read from the runtime's per-thread
// globals (linux_hooks.h).
#include "platform/linux_hooks.h"

#if CALLSNAP_PLATFORM_LINUX

#include <string.h>

namespace zelnor {
namespace callsnap {
namespace platform {

uint32_t in_flight_of(cxa_globals_function globals) noexcept
{
    if (globals == nullptr)
        return 0;
    void* const state = globals();
    if (state == nullptr)
        return 0;
    // Both runtimes' __cxa_eh_globals start with the caught chain, then the
    // unsigned count of uncaught exceptions.
    unsigned int count;
    memcpy(&count, static_cast<char const*>(state) + sizeof(void*), sizeof count);
    return count;
}

} // namespace platform
} // namespace callsnap
} // namespace zelnor

#endif
