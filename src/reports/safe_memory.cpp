// The kernel copies for us and reports a bad page as an error: through
// process_vm_readv on this very process, or, where a seccomp filter forbids
// that call, through a pipe (write copies from our memory and fails with
// EFAULT).
#include "reports/safe_memory.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace zelnor {
namespace callsnap {
namespace reports {
namespace {

bool read_through_pipe(void* to, uintptr_t from, size_t size) noexcept
{
    int ends[2];
    if (syscall(SYS_pipe2, ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    auto* out = static_cast<char*>(to);
    bool ok = true;
    // A pipe holds at least a page: go by pieces no larger.
    for (size_t done = 0; ok && done < size;) {
        size_t const piece = size - done < 4096 ? size - done : 4096;
        ssize_t const written = write(ends[1], reinterpret_cast<void const*>(from + done), piece);
        ok = written > 0 && read(ends[0], out + done, static_cast<size_t>(written)) == written;
        if (ok)
            done += static_cast<size_t>(written);
    }
    close(ends[0]);
    close(ends[1]);
    return ok;
}

} // namespace

bool read_memory(void* to, uintptr_t from, size_t size) noexcept
{
    if (size == 0)
        return true;
    if (from + size < from)
        return false;
    int const saved_errno = errno;
    iovec local = {to, size};
    iovec remote = {reinterpret_cast<void*>(from), size};
    ssize_t const n = syscall(SYS_process_vm_readv, getpid(), &local, 1ul, &remote, 1ul, 0ul);
    bool ok = n == static_cast<ssize_t>(size);
    if (n < 0 && errno != EFAULT && errno != ESRCH)
        ok = read_through_pipe(to, from, size); // the call itself is not allowed here
    errno = saved_errno;
    return ok;
}

} // namespace reports
} // namespace callsnap
} // namespace zelnor
