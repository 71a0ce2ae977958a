/* A C program of a user's: the symbolising library names a frame of its own. */
#include <stdio.h>
#include <string.h>

#include <zelnor/callsnap/describe.h>

static __attribute__((noinline)) void const* return_address(void)
{
    return __builtin_return_address(0);
}

int main(void)
{
    char text[512];
    void const* const here = return_address();
    size_t const needed = zelnor_callsnap_describe(here, text, sizeof text);
    if (needed == 0 || needed >= sizeof text || strstr(text, " in main") == NULL) {
        printf("describe answered %zu: %s\n", needed, text);
        return 1;
    }
    fputs(text, stdout);
    return 0;
}
