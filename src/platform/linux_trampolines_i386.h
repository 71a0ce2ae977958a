// The hook trampoline on i386 (linux_trampolines.h says what it does). The
// arguments already lie in order above the return address; the entry gets
// their address in a 16-byte aligned area.
#ifndef ZELNOR_CALLSNAP_PLATFORM_LINUX_TRAMPOLINES_I386_H
#define ZELNOR_CALLSNAP_PLATFORM_LINUX_TRAMPOLINES_I386_H

#define CALLSNAP_HOOK_TRAMPOLINE(name, entry) \
    ".globl " name "\n.type " name ",@function\n.p2align 4\n" name ":\n" \
    ".cfi_startproc\n" \
    "endbr32\n" \
    "sub $12, %esp\n.cfi_adjust_cfa_offset 12\n" \
    "lea 16(%esp), %eax\nmov %eax, (%esp)\n" \
    "call " entry "\n" \
    "add $12, %esp\n.cfi_adjust_cfa_offset -12\n" \
    "jmp *%eax\n" \
    ".cfi_endproc\n.size " name ", .-" name "\n"

// The caller's call pushed the return address just below the arguments.
#define CALLSNAP_HOOK_RETURN_ADDRESS_SLOT (-1)

#endif
