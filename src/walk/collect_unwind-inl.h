// collect() through the unwinder's _Unwind_Backtrace.
//
// The walker links libgcc statically: that copy finds frame data through
// glibc's lock-free _dl_find_object on both x86-64 and i386, where the shared
// libgcc of i386 would take a mutex and call dl_iterate_phdr per frame.
#include <stdint.h>
#include <unwind.h>

namespace zelnor {
namespace callsnap {
namespace detail {

namespace {

struct walk_state {
    void const** out;
    size_t max;
    size_t skip;
    size_t stored;
};

_Unwind_Reason_Code take_frame(_Unwind_Context* context, void* arg)
{
    walk_state& walk = *static_cast<walk_state*>(arg);
    uintptr_t const ip = _Unwind_GetIP(context);
    if (ip == 0) // the unwinder's marker after the outermost frame
        return _URC_END_OF_STACK;
    if (walk.skip != 0) {
        --walk.skip;
        return _URC_NO_REASON;
    }
    if (walk.stored == walk.max)
        return _URC_END_OF_STACK;
    walk.out[walk.stored++] = reinterpret_cast<void const*>(ip);
    return walk.stored == walk.max ? _URC_END_OF_STACK : _URC_NO_REASON;
}

// The unwinder reports first the return point inside the function this is
// inlined into, so `skip` counts from that function's frame. The state lives
// on that frame and is read after the walk, which keeps the call a call: the
// frame cannot vanish into a jump.
__attribute__((always_inline)) inline size_t collect_with_unwinder(void const** out, size_t max, size_t skip) noexcept
{
    walk_state walk = {out, max, skip, 0};
    _Unwind_Backtrace(take_frame, &walk);
    CALLSNAP_NO_TAIL_CALL();
    return walk.stored;
}

} // namespace

#if !CALLSNAP_WALK_FAST_TRACE
CALLSNAP_NOINLINE size_t this_thread_frames::collect(void const** out, size_t max, size_t skip) noexcept
{
    return collect_with_unwinder(out, max, skip);
}
#endif

} // namespace detail
} // namespace callsnap
} // namespace zelnor
