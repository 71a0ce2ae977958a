/*
 * Symbolises the frames and renders them with their addresses as one text, with the choices of
 * CALLSNAP_FORMAT and, unless it says otherwise, colour as standard error allows.
 */
#include "format/trace_text.h"

namespace zelnor {
namespace callsnap {
namespace format {

std::string report_text(frame const* frames, size_t count, size_t limit)
{
    std::vector<void const*> addresses;
    addresses.reserve(count);
    for (size_t i = 0; i < count; ++i)
        addresses.push_back(frames[i].address);
    return trace_text(addresses.data(), symbols::symbolise(frames, count), count,
                      count >= limit ? static_cast<size_t>(-1) : 0,
                      environment_choices(colour_for_stderr()));
}

} // namespace format
} // namespace callsnap
} // namespace zelnor
