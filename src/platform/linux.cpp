// Linux stand-in for the Windows services the throw capture relies on.
//
// First-chance hook: this library defines __cxa_throw, __cxa_rethrow and
// std::rethrow_exception and forwards each to the next definition in the
// process. Calls reach these through the PLT, so every throw of the program,
// of other shared libraries and of libstdc++ itself passes here first, as long
// as the library precedes libstdc++ in the global lookup scope (linked by the
// executable, or preloaded). Loaded later with dlopen it sees nothing.
#include "platform/platform.h"

#if CALLSNAP_PLATFORM_LINUX

#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <exception>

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

// Inlined into each hook's entry, so the frames between a throw and the
// handlers are exactly: the thrower, the hook's trampoline, its entry.
CALLSNAP_ALWAYS_INLINE void dispatch_cxx_throw(void* object, void* type, bool new_object) noexcept
{
    exception_record record = {};
    record.code = cxx_code;
    record.flags = new_object ? new_object_flag : 0;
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

constexpr char cxa_throw_name[] = "__cxa_throw";
constexpr char cxa_rethrow_name[] = "__cxa_rethrow";
constexpr char rethrow_exception_name[] = "_ZSt17rethrow_exceptionNSt15__exception_ptr13exception_ptrE";

std::atomic<void*> next_cxa_throw{nullptr};
std::atomic<void*> next_cxa_rethrow{nullptr};
std::atomic<void*> next_rethrow_exception{nullptr};

void* find_next(char const* name) noexcept
{
    void* symbol = dlsym(RTLD_NEXT, name);
    if (symbol == nullptr) {
        // Loaded in a scope where nothing follows us: ask libstdc++ directly.
        if (void* const runtime = dlopen("libstdc++.so.6", RTLD_NOW | RTLD_NOLOAD)) {
            symbol = dlsym(runtime, name);
            dlclose(runtime);
        }
    }
    return symbol;
}

void* next_definition(std::atomic<void*>& cache, char const* name) noexcept
{
    void* symbol = cache.load(std::memory_order_relaxed);
    if (symbol == nullptr) {
        symbol = find_next(name);
        if (symbol == nullptr)
            abort(); // no C++ runtime to throw with
        cache.store(symbol, std::memory_order_relaxed);
    }
    return symbol;
}

void find_runtime() noexcept
{
    next_definition(next_cxa_throw, cxa_throw_name);
    next_definition(next_cxa_rethrow, cxa_rethrow_name);
    next_definition(next_rethrow_exception, rethrow_exception_name);
}

// --- Thread exit ----------------------------------------------------------

// The key lives while a handler is registered; its destructor runs each
// thread's release once, on that thread, as the thread ends. The flag is read
// by any thread's first recorded throw and cleared by the unloading one.
pthread_key_t exit_key;
std::atomic<bool> exit_key_made{false};
std::atomic<void (*)(void*)> exit_function{nullptr};
// Releases under way on ending threads, which the unload waits for.
std::atomic<int> exits_running{0};

void run_exit_function(void* arg)
{
    exits_running.fetch_add(1, std::memory_order_acquire);
    if (void (*const release)(void*) = exit_function.load(std::memory_order_relaxed))
        release(arg);
    exits_running.fetch_sub(1, std::memory_order_release);
}

void start_thread_exits() noexcept
{
    exit_key_made.store(pthread_key_create(&exit_key, run_exit_function) == 0, std::memory_order_release);
}

// The unloading thread (at dlclose, or the thread running exit) never gets a
// key destructor, so its release runs here. Other live threads keep their
// tables: the key is gone and nothing may call into unmapped code later. A
// thread that ended just before the key went may still be in its release:
// the library stays mapped until it has left.
void stop_thread_exits() noexcept
{
    if (!exit_key_made.load(std::memory_order_acquire))
        return;
    if (void* const arg = pthread_getspecific(exit_key)) {
        pthread_setspecific(exit_key, nullptr);
        run_exit_function(arg);
    }
    pthread_key_delete(exit_key);
    exit_key_made.store(false, std::memory_order_release);
    while (exits_running.load(std::memory_order_acquire) != 0)
        sched_yield();
}

// --- Heap -----------------------------------------------------------------

// A size header in front of every block gives realloc the old size it needs
// to zero-fill growth, as the Windows heap does.
struct alignas(16) block_header {
    size_t bytes;
};

char process_heap_tag;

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
    // The one pointer inside an exception_ptr is the thrown object's address,
    // for dependent exceptions too. Taking it allocates nothing.
    static_assert(sizeof(std::exception_ptr) == sizeof(uintptr_t), "exception_ptr is one pointer");
    std::exception_ptr const handled = std::current_exception();
    uintptr_t object;
    memcpy(&object, &handled, sizeof object);
    return object;
}

bool throws_new_object(exception_record const& record) noexcept
{
    return (record.flags & new_object_flag) != 0;
}

void* process_heap() noexcept
{
    return &process_heap_tag;
}

void* heap_alloc(void*, uint32_t flags, size_t bytes) noexcept
{
    if (bytes > SIZE_MAX - sizeof(block_header))
        return nullptr;
    size_t const total = sizeof(block_header) + bytes;
    void* const raw = (flags & heap_zero_memory) != 0 ? calloc(1, total) : malloc(total);
    if (raw == nullptr)
        return nullptr;
    block_header* const header = static_cast<block_header*>(raw);
    header->bytes = bytes;
    return header + 1;
}

void* heap_realloc(void*, uint32_t flags, void* block, size_t bytes) noexcept
{
    if (block == nullptr || bytes > SIZE_MAX - sizeof(block_header))
        return nullptr;
    block_header* const old_header = static_cast<block_header*>(block) - 1;
    size_t const old_bytes = old_header->bytes;
    void* const raw = realloc(old_header, sizeof(block_header) + bytes);
    if (raw == nullptr)
        return nullptr;
    block_header* const header = static_cast<block_header*>(raw);
    header->bytes = bytes;
    if ((flags & heap_zero_memory) != 0 && bytes > old_bytes)
        memset(reinterpret_cast<char*>(header + 1) + old_bytes, 0, bytes - old_bytes);
    return header + 1;
}

void heap_free(void*, uint32_t, void* block) noexcept
{
    if (block != nullptr)
        free(static_cast<block_header*>(block) - 1);
}

void run_at_thread_exit(void (*release)(void*), void* arg) noexcept
{
    if (!exit_key_made.load(std::memory_order_acquire))
        return;
    exit_function.store(release, std::memory_order_relaxed);
    pthread_setspecific(exit_key, arg);
}

} // namespace platform
} // namespace callsnap
} // namespace zelnor

// --- The hooks ---------------------------------------------------------------
//
// Each interposed entry point is a trampoline: it keeps its arguments, calls
// its hook entry (which dispatches and answers the runtime's definition), and
// jumps there with the arguments as they came. By the time the runtime
// unwinds, no frame of this library is on the stack, in every configuration,
// so the runtime, a debugger and a terminate handler see the thrower call the
// runtime directly. The call frame information lets unwinders step through
// the trampoline while the handlers run.

namespace {
namespace platform = zelnor::callsnap::platform;
}

extern "C" {

// Hook entries: (first argument, second argument) as the trampoline passed
// them; each reads only what its entry point takes.
__attribute__((visibility("hidden"), noinline, used))
void* callsnap_cxa_throw_entry(void* object, void* type) noexcept
{
    platform::dispatch_cxx_throw(object, type, true);
    return platform::next_definition(platform::next_cxa_throw, platform::cxa_throw_name);
}

__attribute__((visibility("hidden"), noinline, used))
void* callsnap_cxa_rethrow_entry(void*, void*) noexcept
{
    platform::dispatch_cxx_throw(nullptr, nullptr, false);
    return platform::next_definition(platform::next_cxa_rethrow, platform::cxa_rethrow_name);
}

// std::rethrow_exception(std::exception_ptr): the exception_ptr arrives by
// invisible reference, so the first argument is its address.
__attribute__((visibility("hidden"), noinline, used))
void* callsnap_rethrow_exception_entry(void* handle, void*) noexcept
{
    void* object;
    memcpy(&object, handle, sizeof object);
    platform::dispatch_cxx_throw(object, nullptr, false);
    return platform::next_definition(platform::next_rethrow_exception, platform::rethrow_exception_name);
}

} // extern "C"

#if defined(__x86_64__)
// The three argument registers are kept across the call; three pushes also
// align the stack for it.
#  define CALLSNAP_TRAMPOLINE(name, entry) \
    ".globl " name "\n.type " name ",@function\n" name ":\n" \
    ".cfi_startproc\n" \
    "push %rdi\n.cfi_adjust_cfa_offset 8\n" \
    "push %rsi\n.cfi_adjust_cfa_offset 8\n" \
    "push %rdx\n.cfi_adjust_cfa_offset 8\n" \
    "call " entry "\n" \
    "pop %rdx\n.cfi_adjust_cfa_offset -8\n" \
    "pop %rsi\n.cfi_adjust_cfa_offset -8\n" \
    "pop %rdi\n.cfi_adjust_cfa_offset -8\n" \
    "jmp *%rax\n" \
    ".cfi_endproc\n.size " name ", .-" name "\n"
#elif defined(__i386__)
// Arguments stay where the caller put them; the entry gets copies of the
// first two in a 16-byte aligned area.
#  define CALLSNAP_TRAMPOLINE(name, entry) \
    ".globl " name "\n.type " name ",@function\n" name ":\n" \
    ".cfi_startproc\n" \
    "sub $12, %esp\n.cfi_adjust_cfa_offset 12\n" \
    "mov 20(%esp), %eax\nmov %eax, 4(%esp)\n" \
    "mov 16(%esp), %eax\nmov %eax, (%esp)\n" \
    "call " entry "\n" \
    "add $12, %esp\n.cfi_adjust_cfa_offset -12\n" \
    "jmp *%eax\n" \
    ".cfi_endproc\n.size " name ", .-" name "\n"
#else
#  error "the throw hooks have trampolines for x86-64 and i386"
#endif

__asm__(".text\n"
        CALLSNAP_TRAMPOLINE("__cxa_throw", "callsnap_cxa_throw_entry")
        CALLSNAP_TRAMPOLINE("__cxa_rethrow", "callsnap_cxa_rethrow_entry")
        CALLSNAP_TRAMPOLINE("_ZSt17rethrow_exceptionNSt15__exception_ptr13exception_ptrE",
                            "callsnap_rethrow_exception_entry"));

#endif
