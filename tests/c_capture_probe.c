/* A C99 program records its own stack with the walking backend and names it
   through the symbolising library's C interface: `skip` counts as from C++
   (0 keeps an address inside collect, 1 starts at the caller), and the
   frames run from the caller outward. Exits 0 when every check holds. */
#include <stdio.h>
#include <string.h>

#include "zelnor/callsnap/describe.h"
#include "zelnor/callsnap/frames.h"

#define NOINLINE __attribute__((noinline))

enum { max_frames = 64 };

struct capture {
    void const* frames[max_frames];
    size_t count;
};

static int failures = 0;

static void check(int ok, char const* what)
{
    if (!ok) {
        printf("FAILED: %s\n", what);
        ++failures;
    }
}

/* The function and the module the frame lies in, written into `function`
   and `module`; empty when unknown. */
static void name_frame(void const* frame, char* function, char* module, size_t size)
{
    zelnor_callsnap_place places[8];
    char strings[4096];
    size_t needed = 0;
    size_t const count = zelnor_callsnap_places(frame, places, 8, strings, sizeof strings, &needed);
    function[0] = module[0] = '\0';
    if (count == 0 || needed > sizeof strings)
        return;
    /* The function the address lies in is the last place. */
    snprintf(function, size, "%s", places[(count < 8 ? count : 8) - 1].function);
    snprintf(module, size, "%s", places[0].module);
}

NOINLINE void capture_here(struct capture* out, size_t max, size_t skip)
{
    out->count = zelnor_callsnap_collect(out->frames, max, skip);
    __asm__ volatile("" ::: "memory"); /* keeps the call a call */
}

NOINLINE void capture_outer(struct capture* out, size_t max, size_t skip)
{
    capture_here(out, max, skip);
    __asm__ volatile("" ::: "memory");
}

static int names_are(struct capture const* c, char const* const* expected, size_t n)
{
    char function[512];
    char module[512];
    for (size_t i = 0; i < n; ++i) {
        if (i >= c->count)
            return 0;
        name_frame(c->frames[i], function, module, sizeof function);
        if (strcmp(function, expected[i]) != 0) {
            printf("frame %zu: %s, expected %s\n", i, function, expected[i]);
            return 0;
        }
    }
    return 1;
}

int main(void)
{
    struct capture c;
    char function[512];
    char module[512];

    char const* const from_caller[] = {"capture_here", "capture_outer", "main"};
    capture_outer(&c, max_frames, 1);
    check(c.count > 3 && c.count < max_frames, "skip 1: the whole stack, within max");
    check(names_are(&c, from_caller, 3), "skip 1 starts at the caller of collect");

    capture_outer(&c, max_frames, 2);
    check(names_are(&c, from_caller + 1, 2), "skip 2 starts one frame further out");

    capture_outer(&c, max_frames, 0);
    name_frame(c.count > 0 ? c.frames[0] : NULL, function, module, sizeof function);
    check(strstr(module, "zelnor_callsnap_walk") != NULL, "skip 0 keeps an address inside collect");
    check(c.count > 1 && c.frames[1] != NULL, "skip 0 then the caller");
    if (c.count > 1) {
        name_frame(c.frames[1], function, module, sizeof function);
        check(strcmp(function, "capture_here") == 0, "skip 0: the caller follows collect's own frame");
    }

    capture_outer(&c, 2, 1);
    check(c.count == 2 && names_are(&c, from_caller, 2), "max 2 stores 2 frames, from the caller");
    capture_outer(&c, 0, 1);
    check(c.count == 0, "max 0 stores nothing");

    if (failures == 0)
        puts("C capture: frames from the caller outward, named through describe.h");
    return failures == 0 ? 0 : 1;
}
