// collect() for the platform chosen in platform/config.h.
#include "zelnor/callsnap/frames.h"

#include "platform/config.h"

#if CALLSNAP_PLATFORM_WINDOWS
#  include "walk/collect_windows-inl.h"
#else
// On x86 Linux a cache of per-address frame recipes walks most stacks without
// the unwinder, which stays the exact path for every frame the cache cannot
// describe.
#  if defined(__x86_64__) || defined(__i386__)
#    define CALLSNAP_WALK_FAST_TRACE 1
#  else
#    define CALLSNAP_WALK_FAST_TRACE 0
#  endif
#  include "walk/collect_unwind-inl.h"
#  if CALLSNAP_WALK_FAST_TRACE
#    include "walk/collect_fasttrace-inl.h"
#  endif
#endif
