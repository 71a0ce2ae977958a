// The profile written when the process exits, to the path CALLSNAP_PROFILE
// named at load.
#ifndef ZELNOR_CALLSNAP_PROFILE_EXIT_WRITE_H
#define ZELNOR_CALLSNAP_PROFILE_EXIT_WRITE_H

namespace zelnor {
namespace callsnap {
namespace profile {

// Called at each thread's first throw: the first call registers the write
// with atexit, so that it runs before the libraries' destructors (the
// symbolising library's among them). A process that never throws writes
// its empty profile from this library's destructor.
void arrange_exit_write() noexcept;

} // namespace profile
} // namespace callsnap
} // namespace zelnor

#endif
