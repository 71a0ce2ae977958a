// The Windows API as the callsnap sources use it, from either the Windows SDK
// (MSVC) or Wine's headers (clang with the MSVC target, no SDK).
#ifndef ZELNOR_CALLSNAP_PLATFORM_WINDOWS_WIN32_H
#define ZELNOR_CALLSNAP_PLATFORM_WINDOWS_WIN32_H

#ifndef WIN32_LEAN_AND_MEAN
#  define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#  define NOMINMAX
#endif

#if defined(__clang__)
// Wine's winnt.h defines inline fallbacks under names that clang knows as
// builtins (the 64-bit interlocked operations on i386, the 128-bit exchange on
// x86-64), which clang refuses. Moving them aside keeps the headers usable;
// nothing in callsnap calls them.
#  define _InterlockedAnd64 callsnap_wine_InterlockedAnd64
#  define _InterlockedCompareExchangePointer callsnap_wine_InterlockedCompareExchangePointer
#  define _InterlockedExchangeAdd64 callsnap_wine_InterlockedExchangeAdd64
#  define _InterlockedExchangePointer callsnap_wine_InterlockedExchangePointer
#  define _InterlockedIncrement64 callsnap_wine_InterlockedIncrement64
#  define _InterlockedDecrement64 callsnap_wine_InterlockedDecrement64
#  define _InterlockedOr64 callsnap_wine_InterlockedOr64
#  define _InterlockedXor64 callsnap_wine_InterlockedXor64
#  define _InterlockedCompareExchange128 callsnap_wine_InterlockedCompareExchange128
#endif

// wchar_t has 16 bits with the MSVC target, as on Windows: Wine's headers
// then type WCHAR as wchar_t, as the SDK does, so L"" literals fit.
#if defined(__clang__) && !defined(WINE_UNICODE_NATIVE)
#  define WINE_UNICODE_NATIVE
#endif

#include <windows.h>

#if defined(__clang__)
#  undef _InterlockedAnd64
#  undef _InterlockedCompareExchangePointer
#  undef _InterlockedExchangeAdd64
#  undef _InterlockedExchangePointer
#  undef _InterlockedIncrement64
#  undef _InterlockedDecrement64
#  undef _InterlockedOr64
#  undef _InterlockedXor64
#  undef _InterlockedCompareExchange128
#endif

// The Windows SDK declares this in winnt.h; Wine's headers do not. Kernel32
// exports it (forwarded to ntdll) on every Windows since XP.
#if defined(__WINE_WINDOWS_H)
#  ifdef __cplusplus
extern "C"
#  endif
__declspec(dllimport) WORD WINAPI RtlCaptureStackBackTrace(
    DWORD frames_to_skip, DWORD frames_to_capture, void** frames, DWORD* hash);
#endif

#endif
