// The throw capture's seam on Windows: the platform's own services.
//
// Thread exit: one TLS callback of this module sees DLL_THREAD_DETACH for
// every thread that ends while the module is loaded, including threads that
// were running before the load (the loader gives them this module's
// thread-local storage too), and DLL_PROCESS_DETACH on the unloading thread.
// The release to run lives in this thread's own storage, so nothing of this
// module is registered anywhere else: after an unload no list, runtime or
// loader holds a pointer into the unmapped code, and threads still alive
// then simply keep (leak) their tables.
#include "platform/platform.h"

#if CALLSNAP_PLATFORM_WINDOWS

#include <stddef.h>

#include "platform/windows/win32.h"

// The Microsoft C++ runtime's slot for the record of the exception that the
// innermost executing catch clause of this thread is handling (null outside
// any catch clause). vcruntime exports it; no public header declares it.
extern "C" void** __cdecl __current_exception();
// The count behind std::uncaught_exceptions; vcruntime exports it. The
// runtime counts a throw once its frame handlers take it up, after the
// vectored handlers have run.
extern "C" int __cdecl __uncaught_exceptions();

namespace zelnor {
namespace callsnap {
namespace platform {

static_assert(sizeof(exception_record) == sizeof(EXCEPTION_RECORD), "record layout");
static_assert(offsetof(exception_record, number_parameters) == offsetof(EXCEPTION_RECORD, NumberParameters),
              "record layout");
static_assert(offsetof(exception_record, information) == offsetof(EXCEPTION_RECORD, ExceptionInformation),
              "record layout");
static_assert(sizeof(exception_pointers) == sizeof(EXCEPTION_POINTERS), "pointers layout");
static_assert(HEAP_ZERO_MEMORY == heap_zero_memory, "heap flag");
static_assert(EXCEPTION_CONTINUE_SEARCH == continue_search, "handler answer");

namespace {

struct thread_exit {
    void (*release)(void*);
    void* arg;
};

// Constant-initialised: every thread's copy starts empty with no code run.
thread_local thread_exit this_thread_exit = {nullptr, nullptr};

void NTAPI on_thread_event(void*, DWORD reason, void*)
{
    if (reason != DLL_THREAD_DETACH && reason != DLL_PROCESS_DETACH)
        return;
    thread_exit const pending = this_thread_exit;
    this_thread_exit = {nullptr, nullptr};
    if (pending.release != nullptr)
        pending.release(pending.arg);
}

} // namespace

void* add_first_chance_handler(first_chance_handler handler) noexcept
{
    return AddVectoredExceptionHandler(1, reinterpret_cast<PVECTORED_EXCEPTION_HANDLER>(handler));
}

void remove_first_chance_handler(void* handle) noexcept
{
    RemoveVectoredExceptionHandler(handle);
}

uintptr_t handled_exception_object() noexcept
{
    EXCEPTION_RECORD const* const handled = static_cast<EXCEPTION_RECORD const*>(*__current_exception());
    return handled == nullptr ? 0 : handled->ExceptionInformation[1];
}

uint32_t exceptions_in_flight() noexcept
{
    int const count = __uncaught_exceptions();
    return count > 0 ? static_cast<uint32_t>(count) : 0;
}

// A throw by value raises an object that the thrower's own frame holds, on
// this thread's stack above the interceptor's frames; the object of a live
// exception stays there, its frames kept, until its handler ends. So an object
// in the live part of this thread's stack is a new one, and no live exception
// can share its address. A stored exception raised again (rethrow_exception)
// is a copy on the heap and is not claimed new: the same object may be
// recorded already.
bool throws_new_object(exception_record const& record) noexcept
{
    char const below_the_throw = 0;
    uintptr_t const live_from = reinterpret_cast<uintptr_t>(&below_the_throw);
    uintptr_t const stack_base =
        reinterpret_cast<uintptr_t>(reinterpret_cast<NT_TIB const*>(NtCurrentTeb())->StackBase);
    uintptr_t const object = record.information[1];
    return object > live_from && object < stack_base;
}

// The runtime raises from the thrower's own call: nothing of it to leave out.
uint32_t runtime_frames(exception_record const&) noexcept
{
    return 0;
}

void* process_heap() noexcept
{
    return GetProcessHeap();
}

void* heap_alloc(void* heap, uint32_t flags, size_t bytes) noexcept
{
    return HeapAlloc(heap, flags, bytes);
}

void* heap_realloc(void* heap, uint32_t flags, void* block, size_t bytes) noexcept
{
    return HeapReAlloc(heap, flags, block, bytes);
}

void heap_free(void* heap, uint32_t flags, void* block) noexcept
{
    HeapFree(heap, flags, block);
}

void run_at_thread_exit(void (*release)(void*), void* arg) noexcept
{
    this_thread_exit = {release, arg};
}

} // namespace platform
} // namespace callsnap
} // namespace zelnor

// The loader calls every pointer between the .CRT$XLA and .CRT$XLZ markers
// of the module's TLS directory; .CRT$XLF is one of the places left for
// libraries. The references keep the linker from dropping either piece.
#pragma section(".CRT$XLF", long, read)
extern "C" __declspec(allocate(".CRT$XLF")) PIMAGE_TLS_CALLBACK const callsnap_thread_event_callback =
    zelnor::callsnap::platform::on_thread_event;
#if defined(_M_IX86)
#  pragma comment(linker, "/INCLUDE:__tls_used")
#  pragma comment(linker, "/INCLUDE:_callsnap_thread_event_callback")
#else
#  pragma comment(linker, "/INCLUDE:_tls_used")
#  pragma comment(linker, "/INCLUDE:callsnap_thread_event_callback")
#endif

#endif
