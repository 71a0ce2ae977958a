// The profile as the C interface hands it out: every table merged, sites
// sorted, type names demangled, in one heap block.
#ifndef ZELNOR_CALLSNAP_PROFILE_SNAPSHOT_H
#define ZELNOR_CALLSNAP_PROFILE_SNAPSHOT_H

#include "zelnor/callsnap/profile.h"

namespace zelnor {
namespace callsnap {
namespace profile {

// Null when memory runs out; free() releases it.
zelnor_callsnap_exception_profile* take_snapshot() noexcept;

} // namespace profile
} // namespace callsnap
} // namespace zelnor

#endif
