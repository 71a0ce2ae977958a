#include "reports/interrupted.h"

#include <dlfcn.h>
#include <string.h>
#include <unwind.h>

#include <atomic>

#include "reports/safe_memory.h"

#if defined(__LP64__)
#  define CALLSNAP_COLLECT_SYMBOL "_ZN6zelnor8callsnap6detail18this_thread_frames7collectEPPKvmm"
#else
#  define CALLSNAP_COLLECT_SYMBOL "_ZN6zelnor8callsnap6detail18this_thread_frames7collectEPPKvjj"
#endif
// The walking backend's collect, when the program links it (the throw
// capture brings it). Weak: this library binds nothing of the others.
extern "C" size_t callsnap_weak_collect(void const** out, size_t max, size_t skip) noexcept
    __asm__(CALLSNAP_COLLECT_SYMBOL) __attribute__((weak));

// The process's unwinder's lookup of the frame description covering `pc`.
struct callsnap_fde_bases {
    void* text;
    void* data;
    void* func;
};
extern "C" void const* _Unwind_Find_FDE(void const* pc, callsnap_fde_bases* bases);

namespace zelnor {
namespace callsnap {
namespace reports {

char const walk_cut_line[] = "  (the walk stopped at a frame without unwind data: the frames further out are missing)\n";

namespace {

using find_fde_function = void const* (*)(void const*, callsnap_fde_bases*);
std::atomic<find_fde_function> libgcc_find_fde{nullptr};

} // namespace

void prepare_walk_cut_check() noexcept
{
    // libgcc's own lookup, by its handle: in a libc++ program LLVM's
    // libunwind comes first in the lookup order, and its _Unwind_Find_FDE
    // answers another function's entry for an address without one. This
    // library needs libstdc++, so libgcc_s is loaded; a -static program has
    // none and keeps the linked lookup.
    if (void* const libgcc = dlopen("libgcc_s.so.1", RTLD_LAZY | RTLD_NOLOAD)) {
        libgcc_find_fde.store(reinterpret_cast<find_fde_function>(dlsym(libgcc, "_Unwind_Find_FDE")));
        dlclose(libgcc);
    }
}

bool walk_cut_at(uintptr_t last, bool exact) noexcept
{
    if (last == 0)
        return false;
    find_fde_function find = libgcc_find_fde.load();
    if (find == nullptr)
        find = _Unwind_Find_FDE;
    callsnap_fde_bases bases;
    // A return address may already belong to the next function: the call
    // lies before it.
    return find(reinterpret_cast<void const*>(exact ? last : last - 1), &bases) == nullptr;
}

namespace {

struct unwinder_walk {
    void const** out;
    size_t max;
    size_t count;
    size_t skip;
};

_Unwind_Reason_Code take_frame(_Unwind_Context* context, void* data) noexcept
{
    auto& walk = *static_cast<unwinder_walk*>(data);
    uintptr_t const ip = _Unwind_GetIP(context);
    if (ip == 0 || walk.count == walk.max)
        return _URC_END_OF_STACK;
    if (walk.skip > 0)
        --walk.skip;
    else
        walk.out[walk.count++] = reinterpret_cast<void const*>(ip);
    return _URC_NO_REASON;
}

} // namespace

__attribute__((noinline)) size_t walk_this_thread(void const** out, size_t max, size_t skip) noexcept
{
    size_t count = 0;
    if (callsnap_weak_collect != nullptr) {
        count = callsnap_weak_collect(out, max, skip + 1);
    } else {
        // The unwinder's first frame is this one.
        unwinder_walk walk = {out, max, 0, skip};
        _Unwind_Backtrace(take_frame, &walk);
        count = walk.count;
    }
    __asm__ __volatile__("" ::: "memory"); // a call, not a jump: this frame stays
    return count;
}

bool returns_from_signal(void const* return_address) noexcept
{
    if (return_address == nullptr)
        return false;
    // The walk may have ended on an address that is not code.
    unsigned char code[16];
    if (!read_memory(code, reinterpret_cast<uintptr_t>(return_address), sizeof code))
        return false;
#if defined(__x86_64__)
    // mov $15 (rt_sigreturn), %rax; syscall
    static unsigned char const rt_sigreturn[] = {0x48, 0xc7, 0xc0, 0x0f, 0x00, 0x00, 0x00, 0x0f, 0x05};
    return memcmp(code, rt_sigreturn, sizeof rt_sigreturn) == 0;
#elif defined(__i386__)
    // mov $173 (rt_sigreturn), %eax; int $0x80 — or the old sigreturn:
    // pop %eax; mov $119, %eax; int $0x80. Either may go through the vDSO's
    // call instead of int $0x80.
    static unsigned char const rt_sigreturn[] = {0xb8, 0xad, 0x00, 0x00, 0x00};
    static unsigned char const sigreturn[] = {0x58, 0xb8, 0x77, 0x00, 0x00, 0x00};
    return memcmp(code, rt_sigreturn, sizeof rt_sigreturn) == 0 || memcmp(code, sigreturn, sizeof sigreturn) == 0;
#elif defined(__aarch64__)
    // mov x8, #139 (rt_sigreturn); svc #0: the kernel's vDSO trampoline, and
    // qemu-user's.
    static uint32_t const rt_sigreturn[] = {0xd2801168, 0xd4000001};
    return memcmp(code, rt_sigreturn, sizeof rt_sigreturn) == 0;
#else
    return false;
#endif
}

} // namespace reports
} // namespace callsnap
} // namespace zelnor
