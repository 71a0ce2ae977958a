// The process-wide symbol state behind the decoding operations: which loaded
// object holds an address, and the function, source file and line there,
// inlined calls included. Built on first use and kept in step with the
// loader; one lock serialises every use.
#ifndef CALLSNAP_SYMBOLS_RESOLVER_H
#define CALLSNAP_SYMBOLS_RESOLVER_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "symbols/state_lock.h"
#include "zelnor/callsnap/frame.h"

namespace zelnor {
namespace callsnap {
namespace symbols {

// A function at an address: for the innermost, the line the address lies
// on; for each function it was inlined into, the line of that inlined call.
struct source_place {
    std::string function; // demangled; empty when unknown
    std::string file;     // empty when unknown
    size_t line = 0;      // 0 when unknown
};

struct frame_symbols {
    std::string module;               // real path of the object's file (as /proc/self/maps names it); empty
                                      // when none holds the address
    uintptr_t offset = 0;             // the address less the object's load bias, when has_offset
    bool has_offset = false;
    std::vector<source_place> places; // innermost first; empty when nothing is known
};

using frame_symbols_ptr = std::shared_ptr<frame_symbols const>;

// What is known of each frame, in order, never null. Any thread may call it.
// Nothing is known where the state cannot be used (try_symbolise). Throws
// std::bad_alloc only.
std::vector<frame_symbols_ptr> symbolise(frame const* frames, size_t count);

// As symbolise, into `out`; false when the state cannot be used without the
// risk of hanging (state_lock.h) or stays busy past `deadline`.
bool try_symbolise(frame const* frames, size_t count, state_deadline deadline, std::vector<frame_symbols_ptr>& out);

} // namespace symbols
} // namespace callsnap
} // namespace zelnor

#endif
