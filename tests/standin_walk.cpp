// A walking library that lacks collect: the throw-capture library must refuse
// to load against it.
#include "zelnor/callsnap/frames.h"

size_t zelnor::callsnap::detail::dump(char const*, void const* const*, size_t) noexcept { return 0; }
