/* Where a program's exceptions come from: every C++ throw counted by the
   trace at its throw. Link the profile library (zelnor_callsnap_profile,
   Linux), or preload it into any program:

     LD_PRELOAD=libzelnor_callsnap_profile.so.1 CALLSNAP_PROFILE=throws.txt program

   (the library itself, .so.1: its development link .so is a linker script).

   With CALLSNAP_PROFILE set, the profile is written there when the process
   exits, in the form its extension names (see zelnor_callsnap_profile_write).

   The C-linkage functions can be called from C99 as well. The C++ functions
   are inline over them, so programs built against either C++ runtime
   (libstdc++ or libc++) use the same library. */
#ifndef ZELNOR_CALLSNAP_PROFILE_H
#define ZELNOR_CALLSNAP_PROFILE_H

#include <stddef.h>

#include "zelnor/callsnap/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The most frames kept of a throw's trace. */
#define ZELNOR_CALLSNAP_PROFILE_FRAMES 64

/* The throws of one trace. */
typedef struct zelnor_callsnap_throw_site {
    unsigned long long count;
    /* The thrown type, demangled; empty when unknown. */
    char const* type_name;
    /* The trace at the throw, innermost first: the function that threw, then
       its callers. */
    void const* const* frames;
    size_t frame_count;
    /* 1 when the stack went on beyond the frames kept. */
    int trace_cut;
    /* A return address inside the function whose catch clause first took
       an exception thrown here; null when none was seen (not caught yet, or
       it ended the program). */
    void const* caught_at;
    /* 1 when other throws of this trace were first caught somewhere else. */
    int caught_elsewhere;
} zelnor_callsnap_throw_site;

typedef struct zelnor_callsnap_exception_profile {
    /* Every throw since the start or the last reset. */
    unsigned long long total_throws;
    /* Throws left out of the sites because a table was full: the sites'
       counts and this add up to the total. */
    unsigned long long not_counted;
    size_t site_count;
    /* Most thrown first. */
    zelnor_callsnap_throw_site const* sites;
} zelnor_callsnap_exception_profile;

/* The counts of every thread now; null when memory runs out. Release it with
   zelnor_callsnap_profile_free. */
ZELNOR_CALLSNAP_API zelnor_callsnap_exception_profile* zelnor_callsnap_profile_snapshot(void) ZELNOR_CALLSNAP_NOEXCEPT;

ZELNOR_CALLSNAP_API void zelnor_callsnap_profile_free(zelnor_callsnap_exception_profile* profile)
    ZELNOR_CALLSNAP_NOEXCEPT;

/* Forgets every count so far, of every thread. */
ZELNOR_CALLSNAP_API void zelnor_callsnap_profile_reset(void) ZELNOR_CALLSNAP_NOEXCEPT;

/* Writes the profile now to `path`, in the form its ending names:
     .txt     the throw sites, most thrown first, each with its count, share,
              type, catch site and readable trace;
     .folded  one line per trace, frames outermost first and separated by
              ';', then a space and the count (flame-graph tools, speedscope);
     .pb.gz   a gzip-compressed pprof profile (sample type throws/count);
     .svg     a flame graph.
   Frames are named through the symbolising library (zelnor_callsnap_symbols
   of the same configuration, loaded if the program has not); without it
   they are told by module and offset, as callsnap-symbolize reads them. A
   "%p" in the path stands for the process id. Returns 0 when written, -1
   otherwise (an unknown ending, the file could not be written). */
ZELNOR_CALLSNAP_API int zelnor_callsnap_profile_write(char const* path) ZELNOR_CALLSNAP_NOEXCEPT;

#ifdef __cplusplus
} /* extern "C" */

#include <string>
#include <vector>

#include "zelnor/callsnap/frame.h"

namespace zelnor {
namespace callsnap {

// The throws of one trace; see zelnor_callsnap_throw_site.
struct throw_site {
    unsigned long long count = 0;
    std::string type_name;
    std::vector<frame> trace; // innermost first
    bool trace_cut = false;
    frame caught_at; // a null frame when no catch was seen
    bool caught_elsewhere = false;
};

// See zelnor_callsnap_exception_profile.
struct exception_profile {
    unsigned long long total_throws = 0;
    unsigned long long not_counted = 0;
    std::vector<throw_site> sites; // most thrown first
};

// The counts of every thread now; empty when memory ran out.
inline exception_profile exception_profile_now()
{
    exception_profile out;
    // Freed however this ends, a std::bad_alloc included.
    struct taken_profile {
        zelnor_callsnap_exception_profile* p;
        ~taken_profile() { zelnor_callsnap_profile_free(p); }
    } const held = {zelnor_callsnap_profile_snapshot()};
    zelnor_callsnap_exception_profile const* const taken = held.p;
    if (taken == nullptr)
        return out;
    out.total_throws = taken->total_throws;
    out.not_counted = taken->not_counted;
    for (size_t i = 0; i < taken->site_count; ++i) {
        zelnor_callsnap_throw_site const& s = taken->sites[i];
        throw_site site;
        site.count = s.count;
        site.type_name = s.type_name;
        for (size_t f = 0; f < s.frame_count; ++f)
            site.trace.emplace_back(s.frames[f]);
        site.trace_cut = s.trace_cut != 0;
        site.caught_at = frame(s.caught_at);
        site.caught_elsewhere = s.caught_elsewhere != 0;
        out.sites.push_back(std::move(site));
    }
    return out;
}

inline void reset_exception_profile() noexcept
{
    zelnor_callsnap_profile_reset();
}

// Writes the profile to `path` (see zelnor_callsnap_profile_write); false when
// it could not.
inline bool write_exception_profile(std::string const& path) noexcept
{
    return zelnor_callsnap_profile_write(path.c_str()) == 0;
}

} // namespace callsnap
} // namespace zelnor
#endif

#endif
