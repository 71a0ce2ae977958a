// The hook trampoline on x86-64 (linux_trampolines.h says what it does).
// The three argument registers are pushed so that they lie in order in
// memory, with the return address right above them; three pushes also
// align the stack for the call.
#ifndef ZELNOR_CALLSNAP_PLATFORM_LINUX_TRAMPOLINES_X86_64_H
#define ZELNOR_CALLSNAP_PLATFORM_LINUX_TRAMPOLINES_X86_64_H

#define CALLSNAP_HOOK_TRAMPOLINE(name, entry) \
    ".globl " name "\n.type " name ",@function\n.p2align 4\n" name ":\n" \
    ".cfi_startproc\n" \
    "endbr64\n" \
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

// Where the hooked entry point's return address lies, in words from the
// arguments' address: the call pushed it above the three arguments.
#define CALLSNAP_HOOK_RETURN_ADDRESS_SLOT 3

#endif
