/* A C program of a user's: the C-linkage functions of the throw capture. */
#include <stdio.h>

#include <zelnor/callsnap/onthrow.h>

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
    puts("C functions answer");
    return 0;
}
