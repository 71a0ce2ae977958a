/* A C program of a user's: the C-linkage functions of the throw capture, and
   its own stack recorded through frames.h. */
#include <stdint.h>
#include <stdio.h>

#include <zelnor/callsnap/frames.h>
#include <zelnor/callsnap/onthrow.h>

__attribute__((noinline)) size_t record_here(void const** frames, size_t max)
{
    size_t const count = zelnor_callsnap_collect(frames, max, 1);
    __asm__ volatile("" ::: "memory"); /* keeps the call a call */
    return count;
}

int main(void)
{
    unsigned char* const capture = zelnor_callsnap_impl_ref_capture_callsnaps_at_throw();
    if (capture == NULL || *capture != 1) {
        puts("capture switch missing or not on");
        return 1;
    }
    *capture = 0;
    *capture = 1;
    if (zelnor_callsnap_impl_current_exception_callsnap() != NULL) {
        puts("a trace outside any catch clause");
        return 1;
    }
    /* skip 1: the first frame is in record_here, the next in main. */
    void const* frames[64];
    size_t const count = record_here(frames, 64);
    /* The return address of the call to collect lies within record_here's
       first bytes. */
    uintptr_t const here = (uintptr_t)&record_here;
    uintptr_t const first = count > 0 ? (uintptr_t)frames[0] : 0;
    if (count < 2 || count >= 64 || first <= here || first > here + 256) {
        printf("collect from C: %zu frames, the first not in record_here\n", count);
        return 1;
    }
    printf("C functions answer; collect from C: %zu frames from the caller\n", count);
    return 0;
}
