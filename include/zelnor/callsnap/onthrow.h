// Stack traces of thrown exceptions. Link the throw-capture library and, inside
// a catch clause, ask for the trace of the exception being handled. The
// C-linkage functions can be called from C as well.
#ifndef ZELNOR_CALLSNAP_ONTHROW_H
#define ZELNOR_CALLSNAP_ONTHROW_H

#include "zelnor/callsnap/export.h"

#ifdef __cplusplus
extern "C" {
#endif

// The frames at the throw of the exception being handled on this thread,
// innermost first and ended by a null address; null when none was recorded.
// The buffer stays owned by the library: it is valid until the next recorded
// throw on this thread or the thread's end.
ZELNOR_CALLSNAP_API void const* const* zelnor_callsnap_impl_current_exception_callsnap(void) ZELNOR_CALLSNAP_NOEXCEPT;

// This thread's capture switch: 0 stops recording throws, any other value
// records them. It starts at 1.
ZELNOR_CALLSNAP_API unsigned char* zelnor_callsnap_impl_ref_capture_callsnaps_at_throw(void) ZELNOR_CALLSNAP_NOEXCEPT;

// The null backend's stand-in for the query above: always null.
ZELNOR_CALLSNAP_API void const* const* zelnor_callsnap_impl_return_nullptr(void) ZELNOR_CALLSNAP_NOEXCEPT;

#ifdef __cplusplus
} // extern "C"

namespace zelnor {
namespace callsnap {
namespace impl {
// Kept for callers that check for pending traces; there is nothing to check.
ZELNOR_CALLSNAP_API void assert_no_pending_traces() noexcept;
} // namespace impl
} // namespace callsnap
} // namespace zelnor
#endif

#endif
