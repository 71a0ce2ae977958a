// collect() for the platform chosen in platform/config.h.
#include "zelnor/callsnap/frames.h"

#include "platform/config.h"

#if CALLSNAP_PLATFORM_WINDOWS
#  include "walk/collect_windows-inl.h"
#else
#  include "walk/collect_unwind-inl.h"
#endif
