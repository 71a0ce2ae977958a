/* reload_entry(callback) calls callback from a frame that holds a buffer of
   RELOAD_PLUGIN_BUFFER bytes, zeroed first. Built with buffers of 4000,
   6000 and 40000 bytes: on x86 the builds differ only in immediates of the
   same length, so each maps at another's addresses and returns to the very
   same address, with frames of different sizes. Built without a frame
   pointer, so each build's return address lies at its own distance above
   the stack pointer. Where one build's recipe looks for the return address
   in the other build's frame, it finds the zeroed buffer or, when that
   frame is smaller, the zeroed pad of the test's caller: a walk with the
   wrong recipe ends there. */
#include <string.h>

#ifndef RELOAD_PLUGIN_BUFFER
#  error "build with RELOAD_PLUGIN_BUFFER set to the buffer's size"
#endif

void reload_entry(void (*callback)(void))
{
    char buffer[RELOAD_PLUGIN_BUFFER];
    memset(buffer, 0, sizeof buffer);
    __asm__ __volatile__("" : : "r"(buffer) : "memory");
    callback();
    /* Still in use after the call: the frame stays, and the call stays a call. */
    __asm__ __volatile__("" : : "r"(buffer) : "memory");
}
