// Code generated at run time whose frame description is registered with the
// process's unwinder (__register_frame), as JIT compilers do: collect walks
// through its frame on to the caller, as the process's unwinder does.
#include <gtest/gtest.h>

#include <execinfo.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "test_support.h"
#include "zelnor/callsnap/frames.h"

extern "C" void __register_frame(void* begin);
extern "C" void __deregister_frame(void* begin);

using callback_fn = void (*)(void*);
using generated_fn = void (*)(callback_fn, void*);

struct seen {
    void* collected[64];
    size_t collected_count = 0;
    void* by_process[64];
    int by_process_count = 0;
};

TEST_NOINLINE void inside_generated_code(void* argument)
{
    seen& s = *static_cast<seen*>(argument);
    s.collected_count =
        zelnor::callsnap::detail::this_thread_frames::collect(const_cast<void const**>(s.collected), 64, 0);
    s.by_process_count = backtrace(s.by_process, 64); // glibc's, through the process's unwinder
    TEST_NO_TAIL_CALL();
}

// Outside any anonymous namespace: dladdr names it (the tests link -rdynamic).
TEST_NOINLINE void call_through(generated_fn f, seen& s)
{
    f(inside_generated_code, &s);
    TEST_NO_TAIL_CALL();
}

namespace {

// `void generated(callback_fn f, void* argument)`: calls f(argument) from a
// frame of its own and returns. Its frame description: where the CFA lies
// after each instruction that moves the stack pointer.
struct machine_code {
    std::vector<uint8_t> code;
    size_t return_offset;         // of the call's return address
    std::vector<uint8_t> cie_body; // after the CIE id: version, augmentation "zR", aligns, return column, data, rules
    std::vector<uint8_t> fde_rules;
};

#if defined(__x86_64__)
machine_code const generated = {
    {0x48, 0x83, 0xec, 0x08,  // sub rsp, 8
     0x48, 0x89, 0xf8,        // mov rax, rdi
     0x48, 0x89, 0xf7,        // mov rdi, rsi
     0xff, 0xd0,              // call rax
     0x48, 0x83, 0xc4, 0x08,  // add rsp, 8
     0xc3},                   // ret
    12,
    // code align 1, data align -8, return column 16, absolute addresses;
    // CFA = rsp + 8, return address at CFA - 8.
    {1, 'z', 'R', 0, 1, 0x78, 16, 1, 0x00, 0x0c, 7, 8, 0x90, 1},
    {0x44, 0x0e, 16, 0x4c, 0x0e, 8},
};
#elif defined(__aarch64__)
machine_code const generated = {
    {0xfd, 0x7b, 0xbf, 0xa9,  // stp x29, x30, [sp, #-16]!
     0xfd, 0x03, 0x00, 0x91,  // mov x29, sp
     0xe2, 0x03, 0x00, 0xaa,  // mov x2, x0
     0xe0, 0x03, 0x01, 0xaa,  // mov x0, x1
     0x40, 0x00, 0x3f, 0xd6,  // blr x2
     0xfd, 0x7b, 0xc1, 0xa8,  // ldp x29, x30, [sp], #16
     0xc0, 0x03, 0x5f, 0xd6}, // ret
    20,
    // code align 4, data align -8, return column 30 (x30), absolute
    // addresses; CFA = sp. After the stp: CFA = sp + 16, x29 at CFA - 16,
    // x30 at CFA - 8; after the ldp both restored and CFA = sp.
    {1, 'z', 'R', 0, 4, 0x78, 30, 1, 0x00, 0x0c, 31, 0},
    {0x41, 0x0e, 16, 0x9d, 2, 0x9e, 1, 0x45, 0xdd, 0xde, 0x0e, 0},
};
#elif defined(__i386__)
machine_code const generated = {
    {0x83, 0xec, 0x08,        // sub esp, 8
     0xff, 0x74, 0x24, 0x10,  // push dword [esp + 16]  (the argument)
     0xff, 0x54, 0x24, 0x10,  // call dword [esp + 16]  (f)
     0x83, 0xc4, 0x0c,        // add esp, 12
     0xc3},                   // ret
    11,
    // code align 1, data align -4, return column 8, absolute addresses;
    // CFA = esp + 4, return address at CFA - 4.
    {1, 'z', 'R', 0, 1, 0x7c, 8, 1, 0x00, 0x0c, 4, 4, 0x88, 1},
    {0x43, 0x0e, 12, 0x44, 0x0e, 16, 0x47, 0x0e, 4},
};
#endif

void put_u32(std::vector<uint8_t>& out, uint32_t value)
{
    uint8_t bytes[4];
    std::memcpy(bytes, &value, 4);
    out.insert(out.end(), bytes, bytes + 4);
}

// Length, then the body padded to the address size with DW_CFA_nop.
void put_entry(std::vector<uint8_t>& out, std::vector<uint8_t> body)
{
    while ((body.size() + 4) % sizeof(void*) != 0)
        body.push_back(0);
    put_u32(out, static_cast<uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
}

// A CIE, one FDE for `code`, and the zero terminator, as in .eh_frame.
std::vector<uint8_t> frame_description(machine_code const& m, void const* code)
{
    std::vector<uint8_t> out;
    std::vector<uint8_t> cie;
    put_u32(cie, 0);
    cie.insert(cie.end(), m.cie_body.begin(), m.cie_body.end());
    put_entry(out, cie);
    std::vector<uint8_t> fde;
    put_u32(fde, static_cast<uint32_t>(out.size() + 4)); // back to the CIE, from this field
    uintptr_t const begin = reinterpret_cast<uintptr_t>(code), range = m.code.size();
    uint8_t bytes[2 * sizeof(void*)];
    std::memcpy(bytes, &begin, sizeof(void*));
    std::memcpy(bytes + sizeof(void*), &range, sizeof(void*));
    fde.insert(fde.end(), bytes, bytes + sizeof bytes);
    fde.push_back(0); // no augmentation data
    fde.insert(fde.end(), m.fde_rules.begin(), m.fde_rules.end());
    put_entry(out, fde);
    put_u32(out, 0);
    return out;
}

// Whether `frames` holds the generated frame, followed by one in call_through.
bool walks_past(void* const* frames, size_t count, void const* generated_return)
{
    for (size_t i = 0; i + 1 < count; ++i) {
        if (frames[i] == generated_return)
            return function_of(frames[i + 1]) == reinterpret_cast<void const*>(&call_through);
    }
    return false;
}

TEST(Collect, WalksThroughCodeWithRegisteredFrameDescriptions)
{
#if defined(_LIBCPP_VERSION)
    GTEST_SKIP() << "here __register_frame binds to LLVM's libunwind (beside libc++), which takes one FDE, "
                    "not a list, and which glibc's backtrace does not use";
#endif
    size_t const page = 4096;
    void* const code = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(code, MAP_FAILED);
    std::memcpy(code, generated.code.data(), generated.code.size());
    ASSERT_EQ(mprotect(code, page, PROT_READ | PROT_EXEC), 0);
    // The instruction cache does not follow data writes on every
    // architecture (aarch64): make the new code visible to it.
    __builtin___clear_cache(static_cast<char*>(code), static_cast<char*>(code) + generated.code.size());
    std::vector<uint8_t> description = frame_description(generated, code);
    __register_frame(description.data());

    seen s;
    call_through(reinterpret_cast<generated_fn>(code), s);
    void const* const generated_return = static_cast<char const*>(code) + generated.return_offset;
    EXPECT_TRUE(walks_past(s.by_process, static_cast<size_t>(s.by_process_count), generated_return))
        << "the process's unwinder did not use the registered description";
    EXPECT_TRUE(walks_past(s.collected, s.collected_count, generated_return))
        << "collect stopped at the generated frame (" << s.collected_count << " frames)";

    __deregister_frame(description.data());
    munmap(code, page);
}

} // namespace
