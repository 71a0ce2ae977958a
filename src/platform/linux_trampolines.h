// The hook trampoline per architecture, chosen here and nowhere else.
//
// CALLSNAP_HOOK_TRAMPOLINE(name, entry) is assembly for an interposed entry
// point `name`: it keeps the arguments, calls `entry` with the address of
// its first three arguments (in order in memory; the entry may change
// them), and jumps where the entry answers with the arguments as they now
// are and the return address as it came, so no frame of the hooking library
// stays on the stack. It starts as an indirect-branch target must (it is
// reached through the PLT), and its call frame information lets unwinders
// step through it while `entry` runs.
//
// CALLSNAP_HOOK_RETURN_ADDRESS_SLOT is where the hooked entry point's
// return address lies, in words from the address `entry` gets.
#ifndef ZELNOR_CALLSNAP_PLATFORM_LINUX_TRAMPOLINES_H
#define ZELNOR_CALLSNAP_PLATFORM_LINUX_TRAMPOLINES_H

#if defined(__x86_64__)
#  include "platform/linux_trampolines_x86_64.h"
#elif defined(__i386__)
#  include "platform/linux_trampolines_i386.h"
#elif defined(__aarch64__)
#  include "platform/linux_trampolines_aarch64.h"
#else
#  error "the throw hooks have trampolines for x86-64, i386 and aarch64"
#endif

// Makes `alias` a weak second name of the trampoline `name`: in a static
// link a strong definition of `alias` elsewhere wins over it, with no
// duplicate-definition error.
#define CALLSNAP_HOOK_WEAK_ALIAS(alias, name) \
    ".weak " alias "\n.type " alias ",%function\n.set " alias ", " name "\n"

#endif
