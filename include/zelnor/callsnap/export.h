// The one export macro of callsnap. Everything else in the libraries is hidden.
#ifndef ZELNOR_CALLSNAP_EXPORT_H
#define ZELNOR_CALLSNAP_EXPORT_H

#if defined(_WIN32)
// A declaration marked for export that the building DLL does not define is
// resolved through the import library, so one macro serves both sides.
#  if defined(ZELNOR_CALLSNAP_BUILDING)
#    define ZELNOR_CALLSNAP_API __declspec(dllexport)
#  else
#    define ZELNOR_CALLSNAP_API __declspec(dllimport)
#  endif
#else
#  define ZELNOR_CALLSNAP_API __attribute__((visibility("default")))
#endif

// The C-linkage functions are declared non-throwing for C++ callers and
// plainly for C ones.
#if defined(__cplusplus)
#  define ZELNOR_CALLSNAP_NOEXCEPT noexcept
#else
#  define ZELNOR_CALLSNAP_NOEXCEPT
#endif

#endif
