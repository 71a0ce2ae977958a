// The first-chance handler chain on Linux, the stand-in for Windows'
// vectored exception handlers (platform.h); the heap and thread exits are
// linux_heap.cpp and linux_thread_exit.cpp.
//
// First-chance hook: this library defines __cxa_throw, __cxa_rethrow, and the
// rethrow entry points of both runtimes (libstdc++'s std::rethrow_exception,
// libc++abi's __cxa_rethrow_primary_exception), and forwards each to the next
// definition in the process. Calls reach these through the PLT, so every
// throw of the program, of other shared libraries and of the runtime itself
// passes here first, as long as the library precedes the runtime in the
// global lookup scope (linked by the executable, or preloaded). Loaded later
// with dlopen it sees nothing. Built with CALLSNAP_HOOK_WRAP, the hooks are
// the __wrap_ targets of a program linked with --wrap instead.
#include "platform/platform.h"

#if CALLSNAP_PLATFORM_LINUX

#include <string.h>

#include <atomic>

#include "platform/linux_hooks.h"
#include "platform/linux_thread_exit.h"

#ifndef CALLSNAP_HOOK_WRAP
#  define CALLSNAP_HOOK_WRAP 0
#endif

namespace zelnor {
namespace callsnap {
namespace platform {

namespace {

// --- First-chance chain --------------------------------------------------

// Written at load and unload, read on every throw from any thread.
constexpr int handler_slots = 8;
std::atomic<first_chance_handler> handlers[handler_slots];

constexpr uint32_t cxx_code = 0xE06D7363;
constexpr uintptr_t cxx_magic = 0x19930520;
// Private to this file: the record's object was allocated for this throw.
constexpr uint32_t new_object_flag = 0x10000000;
// Private to this file: one frame of the runtime lies between the thrower and
// the hook (libc++'s std::rethrow_exception).
constexpr uint32_t runtime_frame_flag = 0x20000000;

// Inlined into each hook's entry, so the frames between a throw and the
// handlers are exactly: the thrower, the hook's trampoline, its entry.
CALLSNAP_ALWAYS_INLINE void dispatch_cxx_throw(void* object, void* type, bool new_object,
                                               bool runtime_frame = false) noexcept
{
    exception_record record = {};
    record.code = cxx_code;
    record.flags = (new_object ? new_object_flag : 0) | (runtime_frame ? runtime_frame_flag : 0);
    record.number_parameters = 3;
    record.information[0] = cxx_magic;
    record.information[1] = reinterpret_cast<uintptr_t>(object);
    record.information[2] = reinterpret_cast<uintptr_t>(type);
    exception_pointers pointers = {&record, nullptr};
    // The newest registration sits at the highest slot: it runs first.
    for (int i = handler_slots; i-- > 0;) {
        first_chance_handler const handler = handlers[i].load(std::memory_order_acquire);
        if (handler != nullptr)
            handler(&pointers);
    }
}

// --- The runtime's own definitions ---------------------------------------

#if CALLSNAP_HOOK_WRAP
// Linked into the program with --wrap: each hook forwards to the program's
// own definition, which the link gave as __real_<name>. Every runtime has the
// first two (and naming them pulls them out of a static runtime); each has
// only its own rethrow (libstdc++ no __cxa_rethrow_primary_exception,
// libc++abi no libstdc++ rethrow_exception), so those are weak.
extern "C" {
void __real___cxa_throw();
void __real___cxa_rethrow();
void __real__ZSt17rethrow_exceptionNSt15__exception_ptr13exception_ptrE() __attribute__((weak));
void __real___cxa_rethrow_primary_exception() __attribute__((weak));
void* __cxa_get_globals_fast();
}

CALLSNAP_ALWAYS_INLINE void* wrapped_definition(void (*real)(), hooked_entry const& entry) noexcept
{
    if (real == nullptr)
        hook_fatal("the program was linked without its definition of", entry.name);
    return reinterpret_cast<void*>(real);
}

cxa_globals_function find_runtime_globals() noexcept
{
    return &__cxa_get_globals_fast;
}
#else
std::atomic<void*> next_cxa_throw{nullptr};
std::atomic<void*> next_cxa_rethrow{nullptr};
std::atomic<void*> next_rethrow_exception{nullptr};
std::atomic<void*> next_rethrow_primary{nullptr};

cxa_globals_function find_runtime_globals() noexcept
{
    return next_runtime_globals();
}
#endif

// The runtime's exception globals, found with the runtime at the first
// registration.
std::atomic<cxa_globals_function> runtime_globals{nullptr};

void find_runtime() noexcept
{
#if !CALLSNAP_HOOK_WRAP
    // Looked up now, so that a throw takes no loader lock. A program that
    // links its C++ runtime statically has none to find, and never calls
    // the hooks either: only a hook that is called and finds nothing ends
    // the process.
    hooked_entry const* const entries[] = {&cxa_throw_entry, &cxa_rethrow_entry, &rethrow_exception_entry,
                                           &rethrow_primary_entry};
    std::atomic<void*>* const caches[] = {&next_cxa_throw, &next_cxa_rethrow, &next_rethrow_exception,
                                          &next_rethrow_primary};
    for (size_t i = 0; i < sizeof entries / sizeof entries[0]; ++i)
        caches[i]->store(find_next_definition(*entries[i]), std::memory_order_relaxed);
#endif
    runtime_globals.store(find_runtime_globals(), std::memory_order_relaxed);
}

} // namespace

void* add_first_chance_handler(first_chance_handler handler) noexcept
{
    find_runtime();
    bool empty = true;
    for (auto& slot : handlers)
        empty = empty && slot.load(std::memory_order_relaxed) == nullptr;
    if (empty)
        start_thread_exits();
    for (int i = handler_slots; i-- > 0;) {
        first_chance_handler expected = nullptr;
        if (handlers[i].compare_exchange_strong(expected, handler, std::memory_order_release))
            return &handlers[i];
    }
    return nullptr;
}

void remove_first_chance_handler(void* handle) noexcept
{
    if (handle == nullptr)
        return;
    static_cast<std::atomic<first_chance_handler>*>(handle)->store(nullptr, std::memory_order_release);
    for (auto& slot : handlers) {
        if (slot.load(std::memory_order_relaxed) != nullptr)
            return;
    }
    stop_thread_exits();
}

uintptr_t handled_exception_object() noexcept
{
    return handled_object_of(runtime_globals.load(std::memory_order_relaxed));
}

uint32_t exceptions_in_flight() noexcept
{
    return in_flight_of(runtime_globals.load(std::memory_order_relaxed));
}

bool throws_new_object(exception_record const& record) noexcept
{
    return (record.flags & new_object_flag) != 0;
}

uint32_t runtime_frames(exception_record const& record) noexcept
{
    return (record.flags & runtime_frame_flag) != 0 ? 1 : 0;
}

} // namespace platform
} // namespace callsnap
} // namespace zelnor

// --- The hooks ---------------------------------------------------------------
//
// Each interposed entry point is a trampoline (linux_trampolines.h) that calls its
// hook entry, which dispatches and answers the runtime's definition. By the
// time the runtime unwinds, no frame of this library is on the stack, in
// every configuration, so the runtime, a debugger and a terminate handler
// see the thrower call the runtime directly.

namespace {
namespace platform = zelnor::callsnap::platform;

#if CALLSNAP_HOOK_WRAP
#  define CALLSNAP_NEXT(cache, real, entry) platform::wrapped_definition(platform::real, platform::entry)
#else
#  define CALLSNAP_NEXT(cache, real, entry) platform::next_definition(platform::cache, platform::entry)
#endif
} // namespace

extern "C" {

// Hook entries: `arguments` points at the entry point's first arguments as
// the caller passed them; each reads only what its entry point takes.
__attribute__((visibility("hidden"), noinline, used))
void* callsnap_cxa_throw_entry(void** arguments) noexcept
{
    platform::dispatch_cxx_throw(arguments[0], arguments[1], true);
    return CALLSNAP_NEXT(next_cxa_throw, __real___cxa_throw, cxa_throw_entry);
}

__attribute__((visibility("hidden"), noinline, used))
void* callsnap_cxa_rethrow_entry(void**) noexcept
{
    platform::dispatch_cxx_throw(nullptr, nullptr, false);
    return CALLSNAP_NEXT(next_cxa_rethrow, __real___cxa_rethrow, cxa_rethrow_entry);
}

// libstdc++'s std::rethrow_exception(std::exception_ptr): the exception_ptr
// arrives by invisible reference, so the first argument is its address, and
// the one pointer inside it is the thrown object.
__attribute__((visibility("hidden"), noinline, used))
void* callsnap_rethrow_exception_entry(void** arguments) noexcept
{
    void* object;
    memcpy(&object, arguments[0], sizeof object);
    platform::dispatch_cxx_throw(object, nullptr, false);
    return CALLSNAP_NEXT(next_rethrow_exception, __real__ZSt17rethrow_exceptionNSt15__exception_ptr13exception_ptrE,
                         rethrow_exception_entry);
}

// libc++abi's __cxa_rethrow_primary_exception(void* thrown_object), which
// libc++'s std::rethrow_exception calls. It returns when the object is null.
__attribute__((visibility("hidden"), noinline, used))
void* callsnap_rethrow_primary_entry(void** arguments) noexcept
{
    platform::dispatch_cxx_throw(arguments[0], nullptr, false, platform::called_by_libcxx_rethrow_exception(arguments));
    return CALLSNAP_NEXT(next_rethrow_primary, __real___cxa_rethrow_primary_exception, rethrow_primary_entry);
}

} // extern "C"

#if CALLSNAP_HOOK_WRAP
// The names the program's references were renamed to by --wrap, weak: the
// origin library's archive defines them too, and forwards each to the
// trampoline here (callsnap_onthrow_wrap_<name>), so with both archives
// linked every throw passes through both.
__asm__(".text\n"
        CALLSNAP_HOOK_TRAMPOLINE("callsnap_onthrow_wrap___cxa_throw", "callsnap_cxa_throw_entry")
        CALLSNAP_HOOK_WEAK_ALIAS("__wrap___cxa_throw", "callsnap_onthrow_wrap___cxa_throw")
        CALLSNAP_HOOK_TRAMPOLINE("callsnap_onthrow_wrap___cxa_rethrow", "callsnap_cxa_rethrow_entry")
        CALLSNAP_HOOK_WEAK_ALIAS("__wrap___cxa_rethrow", "callsnap_onthrow_wrap___cxa_rethrow")
        CALLSNAP_HOOK_TRAMPOLINE("callsnap_onthrow_wrap__ZSt17rethrow_exceptionNSt15__exception_ptr13exception_ptrE",
                                 "callsnap_rethrow_exception_entry")
        CALLSNAP_HOOK_WEAK_ALIAS("__wrap__ZSt17rethrow_exceptionNSt15__exception_ptr13exception_ptrE",
                                 "callsnap_onthrow_wrap__ZSt17rethrow_exceptionNSt15__exception_ptr13exception_ptrE")
        CALLSNAP_HOOK_TRAMPOLINE("callsnap_onthrow_wrap___cxa_rethrow_primary_exception",
                                 "callsnap_rethrow_primary_entry")
        CALLSNAP_HOOK_WEAK_ALIAS("__wrap___cxa_rethrow_primary_exception",
                                 "callsnap_onthrow_wrap___cxa_rethrow_primary_exception"));
#else
__asm__(".text\n"
        CALLSNAP_HOOK_TRAMPOLINE("callsnap_hook_cxa_throw", "callsnap_cxa_throw_entry")
        CALLSNAP_HOOK_SYMVER("callsnap_hook_cxa_throw", "__cxa_throw", "CXXABI_1.3")
        CALLSNAP_HOOK_TRAMPOLINE("callsnap_hook_cxa_rethrow", "callsnap_cxa_rethrow_entry")
        CALLSNAP_HOOK_SYMVER("callsnap_hook_cxa_rethrow", "__cxa_rethrow", "CXXABI_1.3")
        CALLSNAP_HOOK_TRAMPOLINE("callsnap_hook_rethrow_exception", "callsnap_rethrow_exception_entry")
        CALLSNAP_HOOK_SYMVER("callsnap_hook_rethrow_exception",
                             "_ZSt17rethrow_exceptionNSt15__exception_ptr13exception_ptrE", "CXXABI_1.3.3")
        CALLSNAP_HOOK_TRAMPOLINE("callsnap_hook_rethrow_primary", "callsnap_rethrow_primary_entry")
        CALLSNAP_HOOK_SYMVER("callsnap_hook_rethrow_primary", "__cxa_rethrow_primary_exception", "CXXABI_1.3"));
#endif

#endif
