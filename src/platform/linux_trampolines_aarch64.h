// The hook trampoline on aarch64 (linux_trampolines.h says what it does).
//
// A 48-byte frame: x0, x1, x2 in order at sp, the link register beside
// them (the hooked entry point's return address, at the same slot as on
// x86-64), then a frame record {x29, x30} that x29 points to, so
// frame-pointer walks and the call frame information both step through.
// The entry's answer goes to x16, which the procedure call standard lets
// any call clobber, and which a `bti c` target accepts as a `br` source.
//
// It starts with `bti c`: the PLT reaches it with `br x17`. It does not sign
// the link register with pointer authentication: it never returns with
// `ret`, and leaves with the caller's x30 exactly as it came, so its call
// frame information has no DW_CFA_AARCH64_negate_ra_state either. The
// object's GNU property note (BTI, PAC) is the compiler's for the file the
// trampoline is assembled in, which this code satisfies.
#ifndef ZELNOR_CALLSNAP_PLATFORM_LINUX_TRAMPOLINES_AARCH64_H
#define ZELNOR_CALLSNAP_PLATFORM_LINUX_TRAMPOLINES_AARCH64_H

#define CALLSNAP_HOOK_TRAMPOLINE(name, entry) \
    ".globl " name "\n.type " name ",%function\n.p2align 4\n" name ":\n" \
    ".cfi_startproc\n" \
    "bti c\n" \
    "sub sp, sp, #48\n.cfi_def_cfa_offset 48\n" \
    "stp x29, x30, [sp, #32]\n.cfi_offset x29, -16\n.cfi_offset x30, -8\n" \
    "add x29, sp, #32\n" \
    "stp x0, x1, [sp]\n" \
    "stp x2, x30, [sp, #16]\n" \
    "mov x0, sp\n" \
    "bl " entry "\n" \
    "mov x16, x0\n" \
    "ldp x0, x1, [sp]\n" \
    "ldr x2, [sp, #16]\n" \
    "ldp x29, x30, [sp, #32]\n" \
    "add sp, sp, #48\n" \
    ".cfi_restore x29\n.cfi_restore x30\n.cfi_def_cfa_offset 0\n" \
    "br x16\n" \
    ".cfi_endproc\n.size " name ", .-" name "\n"

// The link register saved beside the three arguments.
#define CALLSNAP_HOOK_RETURN_ADDRESS_SLOT 3

#endif
