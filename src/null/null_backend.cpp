// The backend that captures and decodes nothing. No operation reads its
// arguments; every answer is zero, empty or null.
#include "zelnor/callsnap/frame.h"
#include "zelnor/callsnap/frames.h"
#include "zelnor/callsnap/onthrow.h"

namespace zelnor {
namespace callsnap {

namespace detail {

size_t this_thread_frames::collect(void const**, size_t, size_t) noexcept
{
    return 0;
}

std::string to_string(frame const*, size_t) noexcept
{
    return std::string();
}

} // namespace detail

std::string frame::name() const noexcept
{
    return std::string();
}

std::string frame::source_file() const noexcept
{
    return std::string();
}

size_t frame::source_line() const noexcept
{
    return 0;
}

std::string to_string(frame const&) noexcept
{
    return std::string();
}

} // namespace callsnap
} // namespace zelnor

extern "C" void const* const* zelnor_callsnap_impl_return_nullptr() noexcept
{
    return nullptr;
}
