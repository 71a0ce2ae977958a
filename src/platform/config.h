// Chooses the platform once for the whole tree. Every platform-specific file
// is compiled everywhere and reduces to nothing unless it is the chosen one.
#ifndef ZELNOR_CALLSNAP_PLATFORM_CONFIG_H
#define ZELNOR_CALLSNAP_PLATFORM_CONFIG_H

#if defined(_WIN32)
#  define CALLSNAP_PLATFORM_WINDOWS 1
#  define CALLSNAP_PLATFORM_LINUX 0
#elif defined(__linux__)
#  define CALLSNAP_PLATFORM_WINDOWS 0
#  define CALLSNAP_PLATFORM_LINUX 1
#else
#  error "callsnap supports Linux and Windows"
#endif

#if defined(_MSC_VER) && !defined(__clang__)
#  define CALLSNAP_NOINLINE __declspec(noinline)
#  define CALLSNAP_ALWAYS_INLINE __forceinline
#else
#  define CALLSNAP_NOINLINE __attribute__((noinline))
#  define CALLSNAP_ALWAYS_INLINE inline __attribute__((always_inline))
#endif

// Keeps a call from becoming a jump, so the caller's frame stays on the stack
// while the callee walks it.
#if defined(_MSC_VER) && !defined(__clang__)
#  define CALLSNAP_NO_TAIL_CALL() ((void)0) // MSVC does not tail-call here at /Oy-
#else
#  define CALLSNAP_NO_TAIL_CALL() __asm__ __volatile__("" ::: "memory")
#endif

// A compiler barrier that a signal handler on the same thread sees: stores
// before it are in memory before any store after it. Plain C, for the
// Windows build without a C++ standard library.
#if defined(_MSC_VER) && !defined(__clang__)
#  include <intrin.h>
#  define CALLSNAP_SIGNAL_FENCE() _ReadWriteBarrier()
#else
#  define CALLSNAP_SIGNAL_FENCE() __atomic_signal_fence(__ATOMIC_SEQ_CST)
#endif

#endif
