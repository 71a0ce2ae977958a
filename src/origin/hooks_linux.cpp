// The C++ runtime's entry points that create and raise exceptions, seen
// before the runtime runs them: __cxa_throw and __cxa_init_primary_exception
// (a new object: its origin is recorded and its destructor becomes the
// release of the record), std::rethrow_exception and libc++abi's
// __cxa_rethrow_primary_exception (a stored object raised again: one hop).
//
// Calls reach these through the PLT, as long as the library precedes the
// runtime in the global lookup scope (linked by the executable, or
// preloaded). With the throw capture also linked, each library forwards to
// the next definition, so both see every throw.
#include <dlfcn.h>
#include <link.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <exception>

#include "origin/hooks.h"
#include "origin/record_table.h"
#include "platform/config.h"
#include "zelnor/callsnap/frames.h"

namespace zelnor {
namespace callsnap {
namespace origin {

namespace {

constexpr char cxa_throw_name[] = "__cxa_throw";
constexpr char cxa_init_primary_exception_name[] = "__cxa_init_primary_exception";
constexpr char rethrow_exception_name[] = "_ZSt17rethrow_exceptionNSt15__exception_ptr13exception_ptrE";
constexpr char cxa_rethrow_primary_exception_name[] = "__cxa_rethrow_primary_exception";

std::atomic<void*> next_cxa_throw{nullptr};
std::atomic<void*> next_cxa_init_primary_exception{nullptr};
std::atomic<void*> next_rethrow_exception{nullptr};
std::atomic<void*> next_cxa_rethrow_primary_exception{nullptr};

void write_error(char const* text) noexcept
{
    ssize_t const ignored = write(STDERR_FILENO, text, strlen(text));
    (void)ignored;
}

// Never 0: without a definition to forward to, the call cannot go on.
void* next_definition(std::atomic<void*>& cache, char const* name) noexcept
{
    void* symbol = cache.load(std::memory_order_relaxed);
    if (symbol == nullptr) {
        symbol = dlsym(RTLD_NEXT, name);
        if (symbol == nullptr) {
            write_error("zelnor_callsnap_origin: no C++ runtime after this library defines ");
            write_error(name);
            write_error("\n");
            abort();
        }
        cache.store(symbol, std::memory_order_relaxed);
    }
    return symbol;
}

// 0 is collect, 1 the hook's entry, 2 its trampoline, 3 the caller of the
// runtime's entry point.
constexpr size_t hook_skip_frames = 3;

// Inlined into each entry so that the frames above collect are the same in
// every configuration.
CALLSNAP_ALWAYS_INLINE void capture(void const** frames, size_t max) noexcept
{
    size_t const n = detail::this_thread_frames::collect(frames, max, hook_skip_frames);
    frames[n] = nullptr;
}

CALLSNAP_ALWAYS_INLINE void record_new_object(void** arguments) noexcept
{
    uintptr_t const object = reinterpret_cast<uintptr_t>(arguments[0]);
    origin_record* const record = claim_record(process_records, object);
    if (record == nullptr)
        return;
    capture(record->frames, origin_frames);
    record->destructor = reinterpret_cast<destructor_function>(arguments[2]);
    arguments[2] = reinterpret_cast<void*>(&release_thrown_object);
}

// libc++'s std::rethrow_exception calls libc++abi's entry point: its frame
// is dropped, so that a hop starts at the caller of std::rethrow_exception
// with either runtime.
struct code_range {
    uintptr_t begin;
    uintptr_t end;
};
code_range libcxx_rethrow_exception = {0, 0};

void drop_runtime_frame(void const** frames, code_range range) noexcept
{
    uintptr_t const first = reinterpret_cast<uintptr_t>(frames[0]);
    if (first <= range.begin || first > range.end)
        return; // a return address lies after its call: begin < it <= end
    size_t i = 0;
    for (; frames[i] != nullptr; ++i)
        frames[i] = frames[i + 1];
}

CALLSNAP_ALWAYS_INLINE void record_hop(void const* object, bool through_libcxxabi) noexcept
{
    origin_record* const record = find_record(process_records, reinterpret_cast<uintptr_t>(object));
    if (record == nullptr)
        return;
    hop_record* const hop = begin_hop(*record);
    if (hop == nullptr)
        return;
    hop->thread = static_cast<unsigned long long>(syscall(SYS_gettid));
    capture(hop->frames, hop_frames);
    if (through_libcxxabi)
        drop_runtime_frame(hop->frames, libcxx_rethrow_exception);
    publish_hop(*hop);
}

// libc++abi names the object of the exception being handled; libstdc++ does
// not export that entry, and answers through std::current_exception.
using current_primary_function = void* (*)();
using decrement_refcount_function = void (*)(void*);
current_primary_function current_primary = nullptr;
decrement_refcount_function decrement_refcount = nullptr;

struct runtime_lookup {
    runtime_lookup() noexcept
    {
        current_primary = reinterpret_cast<current_primary_function>(
            dlsym(RTLD_DEFAULT, "__cxa_current_primary_exception"));
        decrement_refcount = reinterpret_cast<decrement_refcount_function>(
            dlsym(RTLD_DEFAULT, "__cxa_decrement_exception_refcount"));
        if (decrement_refcount == nullptr)
            current_primary = nullptr;
        Dl_info info{};
        ElfW(Sym)* symbol = nullptr;
        void* const rethrow = dlsym(RTLD_DEFAULT, "_ZSt17rethrow_exceptionSt13exception_ptr");
        if (rethrow != nullptr && dladdr1(rethrow, &info, reinterpret_cast<void**>(&symbol), RTLD_DL_SYMENT) != 0
            && symbol != nullptr) {
            uintptr_t const begin = reinterpret_cast<uintptr_t>(rethrow);
            libcxx_rethrow_exception = {begin, begin + symbol->st_size};
        }
    }
} lookup_at_load;

} // namespace

void release_thrown_object(void* object)
{
    destructor_function const destructor = release_record(process_records, reinterpret_cast<uintptr_t>(object));
    if (destructor != nullptr)
        destructor(object);
}

void const* handled_object() noexcept
{
    if (current_primary != nullptr) {
        // The exception stays alive while it is handled: the reference taken
        // here can go at once.
        void* const object = current_primary();
        if (object != nullptr)
            decrement_refcount(object);
        return object;
    }
    std::exception_ptr const handled = std::current_exception();
    void const* object;
    memcpy(&object, static_cast<void const*>(&handled), sizeof object);
    return object;
}

} // namespace origin
} // namespace callsnap
} // namespace zelnor

namespace {
namespace origin = zelnor::callsnap::origin;
}

// Hook entries: `arguments` points at the entry point's first three
// arguments as the caller passed them; an entry may change them before the
// trampoline forwards the call.
extern "C" {

__attribute__((visibility("hidden"), noinline, used))
void* callsnap_origin_throw_entry(void** arguments) noexcept
{
    origin::record_new_object(arguments);
    return origin::next_definition(origin::next_cxa_throw, origin::cxa_throw_name);
}

// libstdc++'s __cxa_throw calls this too, with the destructor already
// replaced: that object is recorded.
__attribute__((visibility("hidden"), noinline, used))
void* callsnap_origin_init_primary_entry(void** arguments) noexcept
{
    if (arguments[2] != reinterpret_cast<void*>(&origin::release_thrown_object))
        origin::record_new_object(arguments);
    return origin::next_definition(origin::next_cxa_init_primary_exception, origin::cxa_init_primary_exception_name);
}

// std::rethrow_exception(std::exception_ptr): the exception_ptr arrives by
// invisible reference, so the first argument is its address.
__attribute__((visibility("hidden"), noinline, used))
void* callsnap_origin_rethrow_exception_entry(void** arguments) noexcept
{
    void const* object;
    memcpy(&object, arguments[0], sizeof object);
    origin::record_hop(object, false);
    return origin::next_definition(origin::next_rethrow_exception, origin::rethrow_exception_name);
}

__attribute__((visibility("hidden"), noinline, used))
void* callsnap_origin_rethrow_primary_entry(void** arguments) noexcept
{
    origin::record_hop(arguments[0], true);
    return origin::next_definition(origin::next_cxa_rethrow_primary_exception,
                                   origin::cxa_rethrow_primary_exception_name);
}

} // extern "C"

// shares the trampoline shape of src/platform/linux.cpp: call the entry,
// then jump to the definition it answers with the arguments as they came (as
// the entry left them), so no frame of this library stays on the stack.
#if defined(__x86_64__)
// The three argument registers are pushed so that they lie in order in
// memory; the entry gets their address. Three pushes also align the stack.
#  define CALLSNAP_ORIGIN_TRAMPOLINE(name, entry) \
    ".globl " name "\n.type " name ",@function\n" name ":\n" \
    ".cfi_startproc\n" \
    "push %rdx\n.cfi_adjust_cfa_offset 8\n" \
    "push %rsi\n.cfi_adjust_cfa_offset 8\n" \
    "push %rdi\n.cfi_adjust_cfa_offset 8\n" \
    "mov %rsp, %rdi\n" \
    "call " entry "\n" \
    "pop %rdi\n.cfi_adjust_cfa_offset -8\n" \
    "pop %rsi\n.cfi_adjust_cfa_offset -8\n" \
    "pop %rdx\n.cfi_adjust_cfa_offset -8\n" \
    "jmp *%rax\n" \
    ".cfi_endproc\n.size " name ", .-" name "\n"
#elif defined(__i386__)
// The arguments already lie in order above the return address; the entry
// gets their address in a 16-byte aligned area.
#  define CALLSNAP_ORIGIN_TRAMPOLINE(name, entry) \
    ".globl " name "\n.type " name ",@function\n" name ":\n" \
    ".cfi_startproc\n" \
    "sub $12, %esp\n.cfi_adjust_cfa_offset 12\n" \
    "lea 16(%esp), %eax\nmov %eax, (%esp)\n" \
    "call " entry "\n" \
    "add $12, %esp\n.cfi_adjust_cfa_offset -12\n" \
    "jmp *%eax\n" \
    ".cfi_endproc\n.size " name ", .-" name "\n"
#else
#  error "the origin hooks have trampolines for x86-64 and i386"
#endif

__asm__(".text\n"
        CALLSNAP_ORIGIN_TRAMPOLINE("__cxa_throw", "callsnap_origin_throw_entry")
        CALLSNAP_ORIGIN_TRAMPOLINE("__cxa_init_primary_exception", "callsnap_origin_init_primary_entry")
        CALLSNAP_ORIGIN_TRAMPOLINE("_ZSt17rethrow_exceptionNSt15__exception_ptr13exception_ptrE",
                                   "callsnap_origin_rethrow_exception_entry")
        CALLSNAP_ORIGIN_TRAMPOLINE("__cxa_rethrow_primary_exception", "callsnap_origin_rethrow_primary_entry"));
