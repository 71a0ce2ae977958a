// Catch2's main for catch2_thrower.cpp. Where it includes catch2.h, the
// listener registers itself here as well as by the macro there: it must
// still report each exception once.
#define CATCH_CONFIG_MAIN
#include <catch2/catch.hpp>

#if CATCH2_MAIN_REGISTERS
#  include "zelnor/callsnap/catch2.h"
#endif
