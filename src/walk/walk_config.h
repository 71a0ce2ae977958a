// Chooses collect's walker: the one fragment for this platform and
// architecture, which collect.cpp includes and which brings everything it
// needs. A new architecture is one more line here and its fragment.
//
// - collect_windows-inl.h: RtlCaptureStackBackTrace.
// - collect_fasttrace_x86-inl.h, collect_fasttrace_aarch64-inl.h: the
//   recipe walk (collect_fasttrace-inl.h) in that machine's terms, with the
//   unwinder behind it.
// - collect_unwind-inl.h: the unwinder alone, on any other Linux machine.
#ifndef ZELNOR_CALLSNAP_WALK_WALK_CONFIG_H
#define ZELNOR_CALLSNAP_WALK_WALK_CONFIG_H

#include "platform/config.h"

#if CALLSNAP_PLATFORM_WINDOWS
#  define CALLSNAP_WALK_FRAGMENT "walk/collect_windows-inl.h"
#elif defined(__x86_64__) || defined(__i386__)
#  define CALLSNAP_WALK_FRAGMENT "walk/collect_fasttrace_x86-inl.h"
#elif defined(__aarch64__) && !defined(__ILP32__)
#  define CALLSNAP_WALK_FRAGMENT "walk/collect_fasttrace_aarch64-inl.h"
#else
#  define CALLSNAP_WALK_FRAGMENT "walk/collect_unwind-inl.h"
#endif

#endif
