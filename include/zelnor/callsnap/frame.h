// Decoding of frames. Only the null backend exports these, and it decodes
// nothing: names and files are empty and lines are 0.
#ifndef ZELNOR_CALLSNAP_FRAME_H
#define ZELNOR_CALLSNAP_FRAME_H

#include <stddef.h>
#include <string>

#include "zelnor/callsnap/export.h"

namespace zelnor {
namespace callsnap {

class frame {
public:
    ZELNOR_CALLSNAP_API std::string name() const noexcept;
    ZELNOR_CALLSNAP_API std::string source_file() const noexcept;
    ZELNOR_CALLSNAP_API size_t source_line() const noexcept;

    void const* address = nullptr;
};

ZELNOR_CALLSNAP_API std::string to_string(frame const& f) noexcept;

namespace detail {
ZELNOR_CALLSNAP_API std::string to_string(frame const* frames, size_t frames_count) noexcept;
} // namespace detail

} // namespace callsnap
} // namespace zelnor

#endif
