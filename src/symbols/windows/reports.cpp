/*
 * Defines two C-linkage functions with empty bodies, so calling either has no effect.
 */
#include "zelnor/callsnap/describe.h"

extern "C" void zelnor_callsnap_print_uncaught_exceptions(void) noexcept {}
extern "C" void zelnor_callsnap_print_crashes(void) noexcept {}
