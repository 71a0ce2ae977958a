// The C interface, and the write at exit.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "profile/exit_write.h"
#include "profile/names.h"
#include "profile/snapshot.h"
#include "profile/tables.h"
#include "profile/writers.h"
#include "zelnor/callsnap/profile.h"

namespace zelnor {
namespace callsnap {
namespace profile {

namespace {

using writer_function = void (*)(text_buffer&, zelnor_callsnap_exception_profile const&, frame_names&);

// The first matching ending wins, and a path with none of them gives null. The path comes here
// before "%p" is expanded, so "run.%p.svg" still ends in ".svg".
writer_function writer_for(char const* path) noexcept
{
    struct form {
        char const* ending;
        writer_function writer;
    };
    static form const forms[] = {
        {".txt", write_text}, {".folded", write_folded}, {".pb.gz", write_pprof}, {".svg", write_svg}};
    for (form const& f : forms) {
        if (ends_with(path, f.ending))
            return f.writer;
    }
    return nullptr;
}

// `path` with each "%p" replaced by the process id; malloc's.
char* expanded_path(char const* path) noexcept
{
    char pid[24];
    int const pid_length = snprintf(pid, sizeof pid, "%ld", static_cast<long>(getpid()));
    size_t const length = strlen(path);
    // Each input character becomes at most pid_length characters, and one more byte holds the
    // terminator. With process id 1234, "a%p" gets 3 * 4 + 1 = 13 bytes and uses 6.
    char* const out = static_cast<char*>(malloc(length * static_cast<size_t>(pid_length) + 1));
    if (out == nullptr)
        return nullptr;
    size_t n = 0;
    for (size_t i = 0; i < length; ++i) {
        // i stays below length, so path[i + 1] reads at most the terminator.
        if (path[i] == '%' && path[i + 1] == 'p') {
            memcpy(out + n, pid, static_cast<size_t>(pid_length));
            n += static_cast<size_t>(pid_length);
            ++i;
        } else {
            out[n++] = path[i];
        }
    }
    out[n] = '\0';
    return out;
}

// The writer is picked first, so a null path or an unknown ending fails before a snapshot is
// taken. After the snapshot there is one way out, which releases everything whatever failed.
int write_profile(char const* path) noexcept
{
    writer_function const writer = path != nullptr ? writer_for(path) : nullptr;
    if (writer == nullptr)
        return -1;
    zelnor_callsnap_exception_profile* const profile = take_snapshot();
    if (profile == nullptr)
        return -1;
    frame_names names = {};
    names.from = find_symboliser();
    text_buffer out = {};
    writer(out, *profile, names);
    char* const where = expanded_path(path);
    // A buffer marked failed, or a path that could not be expanded, stops here before the file is
    // touched.
    bool const written = !out.failed && where != nullptr && write_whole_file(where, out.data, out.size);
    free(where);
    release(out);
    release(names);
    free(profile);
    return written ? 0 : -1;
}

// Read at load. A child of fork() has its parent's path: unless the path
// tells processes apart with %p, only the process that loaded the library
// writes there.
char const* const exit_path = getenv("CALLSNAP_PROFILE");
pid_t const loading_process = getpid();
std::atomic<bool> exit_write_arranged{false};
std::atomic<bool> exit_written{false};

void write_at_exit() noexcept
{
    // The exchange comes last, so the first call with a non-empty path claims the write and later
    // ones return. Both the atexit handler and the destructor come through here.
    if (exit_path == nullptr || exit_path[0] == '\0' || exit_written.exchange(true))
        return;
    if (getpid() != loading_process && strstr(exit_path, "%p") == nullptr)
        return;
    if (write_profile(exit_path) != 0)
        fprintf(stderr, "callsnap: could not write the exception profile to %s\n", exit_path);
}

__attribute__((destructor)) void write_if_not_yet() noexcept
{
    write_at_exit();
}

} // namespace

void arrange_exit_write() noexcept
{
    // The relaxed load spares later calls the exchange, which lets just one thread register. If
    // atexit fails, the destructor still makes the write.
    if (exit_path != nullptr && !exit_write_arranged.load(std::memory_order_relaxed)
        && !exit_write_arranged.exchange(true))
        atexit(write_at_exit);
}

} // namespace profile
} // namespace callsnap
} // namespace zelnor

namespace profile = zelnor::callsnap::profile;

extern "C" {

zelnor_callsnap_exception_profile* zelnor_callsnap_profile_snapshot(void) noexcept
{
    return profile::take_snapshot();
}

void zelnor_callsnap_profile_free(zelnor_callsnap_exception_profile* taken) noexcept
{
    free(taken);
}

void zelnor_callsnap_profile_reset(void) noexcept
{
    profile::reset_all_tables();
}

// Returns 0 when the file was written, else -1. It leaves exit_written alone, so the write at exit
// still takes place.
int zelnor_callsnap_profile_write(char const* path) noexcept
{
    return profile::write_profile(path);
}

} // extern "C"
