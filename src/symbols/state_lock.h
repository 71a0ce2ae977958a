// The lock of the symbol state, made so that taking it never hangs where it
// cannot be given back: in a frame that interrupted its holder on the same
// thread (a signal handler, a terminate handler reached from inside), or in
// a child forked without the fork handlers while a thread of the parent
// held it.
#ifndef CALLSNAP_SYMBOLS_STATE_LOCK_H
#define CALLSNAP_SYMBOLS_STATE_LOCK_H

#include <chrono>

namespace zelnor {
namespace callsnap {
namespace symbols {

using state_deadline = std::chrono::steady_clock::time_point;

// Takes the lock, waiting for other threads of this process until
// `deadline`. False, without waiting, when this thread already holds it or
// when its holder belongs to the parent process; false at the deadline.
bool enter_state(state_deadline deadline) noexcept;
void leave_state() noexcept;

// Holds the lock for a scope when `entered`.
struct state_entry {
    bool entered;
    explicit state_entry(state_deadline deadline) noexcept : entered(enter_state(deadline)) {}
    ~state_entry()
    {
        if (entered)
            leave_state();
    }
    state_entry(state_entry const&) = delete;
    state_entry& operator=(state_entry const&) = delete;
};

} // namespace symbols
} // namespace callsnap
} // namespace zelnor

#endif
