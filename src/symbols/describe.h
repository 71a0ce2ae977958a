// What one return address is, read through libdwfl.
#ifndef CALLSNAP_SYMBOLS_DESCRIBE_H
#define CALLSNAP_SYMBOLS_DESCRIBE_H

#include <elfutils/libdwfl.h>
#include <stdint.h>

#include <string>

#include "symbols/resolver.h"

namespace zelnor {
namespace callsnap {
namespace symbols {

// The demangled form of a symbol, or the symbol itself. Throws std::bad_alloc only.
std::string demangle(char const* symbol);

// The object, function, file and line at `return_address` (looked up one
// byte back), and one more place per inlined call; empty for an address in
// no object reported to `dwfl`. Throws std::bad_alloc only.
frame_symbols describe(Dwfl* dwfl, uintptr_t return_address);

} // namespace symbols
} // namespace callsnap
} // namespace zelnor

#endif
