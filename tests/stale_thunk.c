/* stale_thunk(callback) calls callback from a frame of its own. Built twice,
   alike byte for byte in length, so that the second build can be mapped
   where the first was and return to the very same address, but with frames
   of different sizes: the first build's recipe steps the second build's
   frame wrongly. Where the first build's recipe looks for the return address
   in the second build's frame, the second build has stored 0, so a walk with
   that recipe ends there; the first build stores its 0 below its stack
   pointer, out of the way. Every size below fits one signed byte, so both
   builds encode alike. */
#ifndef STALE_THUNK_SECOND
#  error "build with STALE_THUNK_SECOND=0 or 1"
#endif

#define STR_(x) #x
#define STR(x) STR_(x)

/* FRAME keeps the stack 16-byte aligned at the call. */
#if defined(__x86_64__)
#  define SP "%rsp"
#  define W "q"
#  define CALL_CALLBACK "call *%rdi\n"
#  if STALE_THUNK_SECOND
#    define FRAME 24
#    define ZERO_AT 8
#  else
#    define FRAME 8
#    define ZERO_AT -8
#  endif
#elif defined(__i386__)
#  define SP "%esp"
#  define W "l"
#  define CALL_CALLBACK "movl " STR(FRAME) "+4(%esp), %eax\ncall *%eax\n"
#  if STALE_THUNK_SECOND
#    define FRAME 28
#    define ZERO_AT 12
#  else
#    define FRAME 12
#    define ZERO_AT -4
#  endif
#endif

#if defined(__aarch64__)
/* The frame record sits at the bottom of the first build's frame and at the
   top of the second's; all instructions are 4 bytes, whatever their
   immediates. */
#  if STALE_THUNK_SECOND
#    define FRAME 32
#    define RECORD 16
#    define ZERO_AT 8
#  else
#    define FRAME 16
#    define RECORD 0
#    define ZERO_AT -8
#  endif
__asm__(".text\n"
        ".globl stale_thunk\n"
        ".type stale_thunk, %function\n"
        "stale_thunk:\n"
        ".cfi_startproc\n"
        "sub sp, sp, #" STR(FRAME) "\n"
        ".cfi_def_cfa_offset " STR(FRAME) "\n"
        "stp x29, x30, [sp, #" STR(RECORD) "]\n"
        ".cfi_offset 29, " STR(RECORD) " - " STR(FRAME) "\n"
        ".cfi_offset 30, " STR(RECORD) " + 8 - " STR(FRAME) "\n"
        "stur xzr, [sp, #" STR(ZERO_AT) "]\n"
        "blr x0\n"
        "ldp x29, x30, [sp, #" STR(RECORD) "]\n"
        "add sp, sp, #" STR(FRAME) "\n"
        ".cfi_def_cfa_offset 0\n"
        "ret\n"
        ".cfi_endproc\n"
        ".size stale_thunk, .-stale_thunk\n");
#else
__asm__(".text\n"
        ".globl stale_thunk\n"
        ".type stale_thunk, @function\n"
        "stale_thunk:\n"
        ".cfi_startproc\n"
        "sub" W " $" STR(FRAME) ", " SP "\n"
        ".cfi_adjust_cfa_offset " STR(FRAME) "\n"
        "mov" W " $0, " STR(ZERO_AT) "(" SP ")\n"
        CALL_CALLBACK
        "add" W " $" STR(FRAME) ", " SP "\n"
        ".cfi_adjust_cfa_offset -" STR(FRAME) "\n"
        "ret\n"
        ".cfi_endproc\n"
        ".size stale_thunk, .-stale_thunk\n");
#endif
