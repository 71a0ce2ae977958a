// The first-chance hook that records the stack of every C++ throw.
#ifndef ZELNOR_CALLSNAP_ONTHROW_INTERCEPTOR_H
#define ZELNOR_CALLSNAP_ONTHROW_INTERCEPTOR_H

#include <stddef.h>
#include <stdint.h>

#include "platform/platform.h"

namespace zelnor {
namespace callsnap {
namespace onthrow {

constexpr size_t throw_skip_frames = 4;
constexpr uint32_t cxx_exception_code = 0xE06D7363;
constexpr uintptr_t cxx_exception_magic = 0x19930520;

bool is_cxx_throw(platform::exception_record const& record) noexcept;
uintptr_t thrown_object(platform::exception_record const& record) noexcept;
bool is_rethrow(platform::exception_record const& record) noexcept;

// Records the throw in the calling thread's table when it is a C++ throw of a
// new object and the thread's switch is on. Always continues the search.
long CALLSNAP_HANDLER_CC throw_interceptor(platform::exception_pointers* pointers) noexcept;

// Holds the interceptor's place in the first-chance chain for as long as the
// library is loaded.
struct interceptor_registration {
    void* handle;
    interceptor_registration() noexcept;
    ~interceptor_registration();
    interceptor_registration(interceptor_registration const&) = delete;
    interceptor_registration& operator=(interceptor_registration const&) = delete;
};

} // namespace onthrow
} // namespace callsnap
} // namespace zelnor

#endif
