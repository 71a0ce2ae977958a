// Small helpers of the load and unload checks, usable from C and C++.
#ifndef CALLSNAP_TEST_MEASURE_H
#define CALLSNAP_TEST_MEASURE_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#  define MEASURE_SANITIZED 1
#else
#  define MEASURE_SANITIZED 0
#endif

/* Resident set size of this process in KiB, or -1. */
static inline long resident_kib(void)
{
    FILE* const status = fopen("/proc/self/status", "r");
    if (status == NULL)
        return -1;
    char line[256];
    long kib = -1;
    while (fgets(line, sizeof line, status) != NULL) {
        if (strncmp(line, "VmRSS:", 6) == 0) {
            kib = strtol(line + 6, NULL, 10);
            break;
        }
    }
    fclose(status);
    return kib;
}

/* Sanitizers keep freed memory in quarantine and valgrind replaces the
   allocator: resident size says nothing about leaks there. Their own leak
   checks do instead. Under an emulator (CALLSNAP_NO_RSS set) the size is the
   emulator's, whose translated code grows with every load. */
static inline int rss_is_meaningful(void)
{
    char const* const preload = getenv("LD_PRELOAD");
    int const under_valgrind = preload != NULL && strstr(preload, "vgpreload") != NULL;
    return !MEASURE_SANITIZED && !under_valgrind && getenv("CALLSNAP_NO_RSS") == NULL;
}

static inline long cycles_from_environment(long fallback)
{
    char const* const text = getenv("CALLSNAP_UNLOAD_CYCLES");
    return text != NULL ? strtol(text, NULL, 10) : fallback;
}

#endif
