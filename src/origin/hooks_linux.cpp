// The C++ runtime's entry points that create and raise exceptions, seen
// before the runtime runs them: __cxa_throw and __cxa_init_primary_exception
// (a new object: its origin is recorded and its destructor becomes the
// release of the record), std::rethrow_exception and libc++abi's
// __cxa_rethrow_primary_exception (a stored object raised again: one hop).
//
// Calls reach these through the PLT, as long as the library precedes the
// runtime in the global lookup scope (linked by the executable, or
// preloaded). With the throw capture also linked, each library forwards to
// the next definition, so both see every throw. Built with
// CALLSNAP_HOOK_WRAP (the archive, for programs that link their C++ runtime
// statically), the hooks are the __wrap_ targets of a program linked with
// --wrap, and forward to the throw capture's archive when the program links
// it too, else to the program's own definition.
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "origin/hooks.h"
#include "origin/record_table.h"
#include "platform/linux_hooks.h"
#include "zelnor/callsnap/frames.h"

#ifndef CALLSNAP_HOOK_WRAP
#  define CALLSNAP_HOOK_WRAP 0
#endif

#if CALLSNAP_HOOK_WRAP
// The program's own definitions, as the link named them for --wrap. Every
// runtime has __cxa_throw (naming it pulls it out of a static runtime); the
// others each runtime may lack, so they are weak. Beside them, the throw
// capture's archive's hooks, when the program links that too.
extern "C" {
void __real___cxa_throw();
void __real___cxa_init_primary_exception() __attribute__((weak));
void __real__ZSt17rethrow_exceptionNSt15__exception_ptr13exception_ptrE() __attribute__((weak));
void __real___cxa_rethrow_primary_exception() __attribute__((weak));
void callsnap_onthrow_wrap___cxa_throw() __attribute__((weak));
void callsnap_onthrow_wrap__ZSt17rethrow_exceptionNSt15__exception_ptr13exception_ptrE() __attribute__((weak));
void callsnap_onthrow_wrap___cxa_rethrow_primary_exception() __attribute__((weak));
void* __cxa_get_globals_fast();
}
#endif

namespace zelnor {
namespace callsnap {
namespace origin {

namespace {

using platform::hooked_entry;
constexpr hooked_entry cxa_init_primary_exception_entry = {"__cxa_init_primary_exception", "CXXABI_1.3.11"};

std::atomic<void*> next_cxa_throw{nullptr};
std::atomic<void*> next_cxa_init_primary_exception{nullptr};
std::atomic<void*> next_rethrow_exception{nullptr};
std::atomic<void*> next_cxa_rethrow_primary_exception{nullptr};

// 0 is collect, 1 the hook's entry, 2 its trampoline, 3 the caller of the
// runtime's entry point.
constexpr size_t hook_skip_frames = 3;

// Inlined into each entry so that the frames above collect are the same in
// every configuration. `runtime_frames` more are left out where the runtime
// called the hook from a frame of its own.
CALLSNAP_ALWAYS_INLINE void capture(void const** frames, size_t max, size_t runtime_frames = 0) noexcept
{
    size_t const n = detail::this_thread_frames::collect(frames, max, hook_skip_frames + runtime_frames);
    frames[n] = nullptr;
}

// The object whose record __cxa_throw could not claim on this thread, so
// that libstdc++'s own call of __cxa_init_primary_exception for the same
// throw neither tries again nor counts it twice. Initial-exec: reached with
// no call and no allocation on the throw path.
__attribute__((tls_model("initial-exec"))) thread_local uintptr_t unrecorded_throw = 0;

CALLSNAP_ALWAYS_INLINE void record_new_object(void** arguments) noexcept
{
    uintptr_t const object = reinterpret_cast<uintptr_t>(arguments[0]);
    void const* frames[origin_frames];
    size_t const n = detail::this_thread_frames::collect(frames, origin_frames, hook_skip_frames);
    origin_record* const record = claim_record(process_records, object, frames, n);
    if (record == nullptr) {
        unrecorded_throw = object;
        return;
    }
    record->destructor = reinterpret_cast<destructor_function>(arguments[2]);
    arguments[2] = reinterpret_cast<void*>(&release_thrown_object);
}

// A hop through libc++ leaves out libc++'s std::rethrow_exception, so that it
// starts at the caller of std::rethrow_exception with either runtime.
CALLSNAP_ALWAYS_INLINE void record_hop(void const* object, size_t runtime_frames) noexcept
{
    origin_record* const record = find_record(process_records, reinterpret_cast<uintptr_t>(object));
    if (record == nullptr)
        return;
    hop_record* const hop = begin_hop(*record);
    if (hop == nullptr)
        return;
    hop->thread = static_cast<unsigned long long>(syscall(SYS_gettid));
    capture(hop->frames, hop_frames, runtime_frames);
    publish_hop(*hop);
}

#if CALLSNAP_HOOK_WRAP
// The runtime linked into the program.
platform::cxa_globals_function const runtime_globals = &__cxa_get_globals_fast;

// Where a wrapped hook goes on: the throw capture's hook when it is linked
// (null for an entry point it does not hook), else the program's definition.
CALLSNAP_ALWAYS_INLINE void* wrapped_next(void (*onthrow)(), void (*real)(), hooked_entry const& entry) noexcept
{
    if (onthrow != nullptr)
        return reinterpret_cast<void*>(onthrow);
    if (real == nullptr)
        platform::hook_fatal("the program was linked without its definition of", entry.name);
    return reinterpret_cast<void*>(real);
}
#else
// The runtime the hooks forward to, whose per-thread globals name the
// exception being handled.
// Found at load, so that a throw takes no loader lock.
platform::cxa_globals_function const runtime_globals = platform::next_runtime_globals();
#endif


} // namespace

void release_thrown_object(void* object)
{
    destructor_function const destructor = release_record(process_records, reinterpret_cast<uintptr_t>(object));
    if (destructor != nullptr)
        destructor(object);
}

void const* handled_object() noexcept
{
    return reinterpret_cast<void const*>(platform::handled_object_of(runtime_globals));
}

} // namespace origin
} // namespace callsnap
} // namespace zelnor

namespace {
namespace origin = zelnor::callsnap::origin;
namespace platform = zelnor::callsnap::platform;
}

#if CALLSNAP_HOOK_WRAP
#  define CALLSNAP_ORIGIN_NEXT(cache, onthrow, real, entry) origin::wrapped_next(onthrow, real, entry)
#else
#  define CALLSNAP_ORIGIN_NEXT(cache, onthrow, real, entry) platform::next_definition(origin::cache, entry)
#endif

// Hook entries: `arguments` points at the entry point's first three
// arguments as the caller passed them; an entry may change them before the
// trampoline forwards the call.
extern "C" {

__attribute__((visibility("hidden"), noinline, used))
void* callsnap_origin_throw_entry(void** arguments) noexcept
{
    origin::record_new_object(arguments);
    return CALLSNAP_ORIGIN_NEXT(next_cxa_throw, callsnap_onthrow_wrap___cxa_throw, __real___cxa_throw,
                                platform::cxa_throw_entry);
}

// libstdc++'s __cxa_throw calls this too, with the destructor already
// replaced: that object is recorded.
__attribute__((visibility("hidden"), noinline, used))
void* callsnap_origin_init_primary_entry(void** arguments) noexcept
{
    bool const tried = reinterpret_cast<uintptr_t>(arguments[0]) == origin::unrecorded_throw;
    origin::unrecorded_throw = 0;
    if (!tried && arguments[2] != reinterpret_cast<void*>(&origin::release_thrown_object))
        origin::record_new_object(arguments);
    return CALLSNAP_ORIGIN_NEXT(next_cxa_init_primary_exception, nullptr, __real___cxa_init_primary_exception,
                                origin::cxa_init_primary_exception_entry);
}

// std::rethrow_exception(std::exception_ptr): the exception_ptr arrives by
// invisible reference, so the first argument is its address.
__attribute__((visibility("hidden"), noinline, used))
void* callsnap_origin_rethrow_exception_entry(void** arguments) noexcept
{
    void const* object;
    memcpy(&object, arguments[0], sizeof object);
    origin::record_hop(object, 0);
    return CALLSNAP_ORIGIN_NEXT(next_rethrow_exception,
                                callsnap_onthrow_wrap__ZSt17rethrow_exceptionNSt15__exception_ptr13exception_ptrE,
                                __real__ZSt17rethrow_exceptionNSt15__exception_ptr13exception_ptrE,
                                platform::rethrow_exception_entry);
}

__attribute__((visibility("hidden"), noinline, used))
void* callsnap_origin_rethrow_primary_entry(void** arguments) noexcept
{
    origin::record_hop(arguments[0], platform::called_by_libcxx_rethrow_exception(arguments) ? 1 : 0);
    return CALLSNAP_ORIGIN_NEXT(next_cxa_rethrow_primary_exception,
                                callsnap_onthrow_wrap___cxa_rethrow_primary_exception,
                                __real___cxa_rethrow_primary_exception, platform::rethrow_primary_entry);
}

} // extern "C"

#if CALLSNAP_HOOK_WRAP
// The names the program's references were renamed to by --wrap; strong, so
// they win over the throw capture's weak ones and forward to them.
__asm__(".text\n"
        CALLSNAP_HOOK_TRAMPOLINE("__wrap___cxa_throw", "callsnap_origin_throw_entry")
        CALLSNAP_HOOK_TRAMPOLINE("__wrap___cxa_init_primary_exception", "callsnap_origin_init_primary_entry")
        CALLSNAP_HOOK_TRAMPOLINE("__wrap__ZSt17rethrow_exceptionNSt15__exception_ptr13exception_ptrE",
                                 "callsnap_origin_rethrow_exception_entry")
        CALLSNAP_HOOK_TRAMPOLINE("__wrap___cxa_rethrow_primary_exception", "callsnap_origin_rethrow_primary_entry"));
#else
// Versioned as the throw capture's hooks are (linux_hooks.h): found at run
// time, never bound by a link.
__asm__(".text\n"
        CALLSNAP_HOOK_TRAMPOLINE("callsnap_origin_hook_cxa_throw", "callsnap_origin_throw_entry")
        CALLSNAP_HOOK_SYMVER("callsnap_origin_hook_cxa_throw", "__cxa_throw", "CXXABI_1.3")
        CALLSNAP_HOOK_TRAMPOLINE("callsnap_origin_hook_init_primary", "callsnap_origin_init_primary_entry")
        CALLSNAP_HOOK_SYMVER("callsnap_origin_hook_init_primary", "__cxa_init_primary_exception", "CXXABI_1.3.11")
        CALLSNAP_HOOK_TRAMPOLINE("callsnap_origin_hook_rethrow_exception", "callsnap_origin_rethrow_exception_entry")
        CALLSNAP_HOOK_SYMVER("callsnap_origin_hook_rethrow_exception",
                             "_ZSt17rethrow_exceptionNSt15__exception_ptr13exception_ptrE", "CXXABI_1.3.3")
        CALLSNAP_HOOK_TRAMPOLINE("callsnap_origin_hook_rethrow_primary", "callsnap_origin_rethrow_primary_entry")
        CALLSNAP_HOOK_SYMVER("callsnap_origin_hook_rethrow_primary", "__cxa_rethrow_primary_exception", "CXXABI_1.3"));
#endif
