// The walk through the unwinder's _Unwind_Backtrace: collect's whole walk
// where no recipe walk exists, and the recipe walk's fallback.
//
// The walker links libgcc statically: that copy is the walker's own (no
// registration from elsewhere reaches it, so it never takes its mutex) and
// finds frame data through glibc's lock-free _dl_find_object.
//
// That copy does not see frame descriptions that JIT code registers with
// __register_frame: they go to the process's own unwinder (libgcc_s), whose
// list is its own. A walk that stops at a frame in no loaded object (such
// code lives in anonymous memory) is therefore walked again by the
// process's unwinder, found once at load. That unwinder takes its
// registration lock once anything is registered: only such walks take a
// lock.
#ifndef ZELNOR_CALLSNAP_WALK_UNWINDER_WALK_INL_H
#define ZELNOR_CALLSNAP_WALK_UNWINDER_WALK_INL_H

#include <dlfcn.h>
#include <stdint.h>
#include <unwind.h>

#include "platform/config.h"

namespace zelnor {
namespace callsnap {
namespace detail {

namespace {

struct walk_state {
    void const** out;
    size_t max;
    size_t skip;
    size_t stored;
    uintptr_t last_ip; // of the last frame the unwinder reached, skipped or not
};

_Unwind_Reason_Code take_frame(_Unwind_Context* context, void* arg)
{
    walk_state& walk = *static_cast<walk_state*>(arg);
    uintptr_t const ip = _Unwind_GetIP(context);
    if (ip == 0) // the unwinder's marker after the outermost frame
        return _URC_END_OF_STACK;
    walk.last_ip = ip;
    if (walk.skip != 0) {
        --walk.skip;
        return _URC_NO_REASON;
    }
    if (walk.stored == walk.max)
        return _URC_END_OF_STACK;
    walk.out[walk.stored++] = reinterpret_cast<void const*>(ip);
    return walk.stored == walk.max ? _URC_END_OF_STACK : _URC_NO_REASON;
}

using backtrace_fn = _Unwind_Reason_Code (*)(_Unwind_Trace_Fn, void*);

// The process's _Unwind_Backtrace, when an unwinder other than this
// library's hidden copy was loaded with the program; else null.
backtrace_fn process_backtrace = nullptr;

__attribute__((constructor)) void find_process_unwinder() noexcept
{
    void* const found = dlsym(RTLD_DEFAULT, "_Unwind_Backtrace");
    if (found != reinterpret_cast<void*>(&_Unwind_Backtrace))
        process_backtrace = reinterpret_cast<backtrace_fn>(found);
}

// Whether the walk stopped at a frame that may have registered frame data:
// one in no loaded object, found without a lock. Without _dl_find_object
// (glibc before 2.35) it cannot be told, and the walk stands.
bool stopped_outside_objects(walk_state const& walk)
{
#ifdef DLFO_STRUCT_HAS_EH_DBASE
    dl_find_object found;
    return walk.stored < walk.max && walk.last_ip != 0
        && _dl_find_object(reinterpret_cast<void*>(walk.last_ip - 1), &found) != 0;
#else
    (void)walk;
    return false;
#endif
}

// The unwinder reports first the return point inside the function this is
// inlined into, so `skip` counts from that function's frame, for either
// unwinder. The state lives on that frame and is read after the walk, which
// keeps the call a call: the frame cannot vanish into a jump.
__attribute__((always_inline)) inline size_t collect_with_unwinder(void const** out, size_t max, size_t skip) noexcept
{
    walk_state walk = {out, max, skip, 0, 0};
    _Unwind_Backtrace(take_frame, &walk);
    if (process_backtrace != nullptr && stopped_outside_objects(walk)) {
        walk = walk_state{out, max, skip, 0, 0};
        process_backtrace(take_frame, &walk);
    }
    CALLSNAP_NO_TAIL_CALL();
    return walk.stored;
}

} // namespace

} // namespace detail
} // namespace callsnap
} // namespace zelnor

#endif
