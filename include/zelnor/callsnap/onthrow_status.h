// Whether the throw capture sees this program's throws, and if not, why.
// Header-only, for C++ programs meant to link the throw capture (the shared
// library or its archive): call it once, at start-up, outside any catch
// clause. It throws and catches one exception of its own to find out, and
// reaches the throw capture through weak references (linked.h), so it
// answers when the library is missing too.
#ifndef ZELNOR_CALLSNAP_ONTHROW_STATUS_H
#define ZELNOR_CALLSNAP_ONTHROW_STATUS_H

#include <dlfcn.h>

#include "zelnor/callsnap/linked.h"
#include "zelnor/callsnap/onthrow.h"

namespace zelnor {
namespace callsnap {

enum class throw_capture_status {
    working,                 // throws of this program are recorded
    static_runtime,          // the C++ runtime is linked into the program
    behind_runtime,          // the capture comes after the runtime in the lookup order
    not_linked,              // the program does not load the throw capture
    no_frames,               // throws are recorded, but the null backend captures no frames
};

struct throw_capture_check {
    throw_capture_status status;
    char const* reason; // one sentence, for a log
};

namespace detail {
// __cxa_throw as this program binds it: its own copy under a static
// runtime, the first definition in the lookup order otherwise.
extern "C" void zelnor_callsnap_status_bound_throw() __asm__("__cxa_throw");
struct throw_capture_probe {};
} // namespace detail

inline throw_capture_check check_throw_capture() noexcept
{
    unsigned char* const capture = detail::capture_switch();
    if (capture == nullptr || !detail::throw_capture_linked())
        return {throw_capture_status::not_linked,
                "the throw capture is not linked: link zelnor_callsnap_onthrow (pkg-config "
                "zelnor_callsnap_onthrow, CMake zelnor::callsnap_onthrow), or zelnor_callsnap_onthrow-static "
                "with its --wrap options for a static C++ runtime"};
    unsigned char const saved = *capture;
    *capture = 1;
    void const* const* recorded = nullptr;
    try {
        throw detail::throw_capture_probe{};
    } catch (detail::throw_capture_probe const&) {
        recorded = detail::current_exception_buffer();
    }
    *capture = saved;
    if (recorded != nullptr && recorded[0] == nullptr)
        return {throw_capture_status::no_frames,
                "throws are recorded without frames: the null backend is linked in place of the walking "
                "backend: drop zelnor_callsnap_null-dbg"};
    if (recorded != nullptr)
        return {throw_capture_status::working, "throws are recorded"};
    // A throw that binds inside the object checking (this header is
    // compiled into it), or to a copy the lookup order does not find, never
    // reaches a shared throw capture.
    void* const bound = reinterpret_cast<void*>(&detail::zelnor_callsnap_status_bound_throw);
    Dl_info runtime{}, checker{};
    bool const inside = dladdr(bound, &runtime) != 0 && dladdr(reinterpret_cast<void*>(&check_throw_capture), &checker) != 0
        && runtime.dli_fbase == checker.dli_fbase;
    if (inside || bound != dlsym(RTLD_DEFAULT, "__cxa_throw"))
        return {throw_capture_status::static_runtime,
                "the program links its C++ runtime statically, so its throws never reach a shared library: "
                "link zelnor_callsnap_onthrow-static with its --wrap options instead"};
    return {throw_capture_status::behind_runtime,
            "the throw capture comes after the C++ runtime in the lookup order (loaded with dlopen?): "
            "link it into the executable, or preload it"};
}

} // namespace callsnap
} // namespace zelnor

#endif
