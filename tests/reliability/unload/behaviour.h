// A fingerprint of how C++ exceptions behave in this process: what is caught,
// where, with which message and object. Taken before the throw-capture
// library is first loaded and after it is finally unloaded, it must not have
// changed.
#ifndef CALLSNAP_TEST_BEHAVIOUR_H
#define CALLSNAP_TEST_BEHAVIOUR_H

#include <exception>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

namespace behaviour {

// Writes to the log from its destructor, so the log must outlive it. In thrower() it is destroyed
// while the exception is in flight, uncaught_exceptions() is nonzero, and the log gains
// "~thrower(unwinding) " before the catch body adds its own text.
struct tracer {
    std::string& log;
    char const* name;
    ~tracer() { log += std::string("~") + name + (std::uncaught_exceptions() ? "(unwinding) " : " "); }
};

[[noreturn]] __attribute__((noinline)) inline void thrower(std::string& log)
{
    tracer t{log, "thrower"};
    throw std::runtime_error("first");
}

inline std::string fingerprint()
{
    std::string log;
    try {
        thrower(log);
    } catch (std::exception const& e) {
        log += std::string("caught:") + e.what() + " ";
    }
    try {
        try {
            thrower(log);
        } catch (std::runtime_error const& e) {
            // A plain `throw;` rethrows the same object, not a copy, so the inner handler's
            // reference must have this address and the log gets "same-object ".
            void const* const first = &e;
            try {
                throw;
            } catch (std::runtime_error const& again) {
                log += &again == first ? "same-object " : "other-object ";
            }
        }
    } catch (...) {
        log += "escaped ";
    }
    try {
        std::rethrow_exception(std::make_exception_ptr(std::logic_error("made")));
    } catch (std::logic_error const& e) {
        log += std::string("made:") + e.what() + " ";
    }
    try {
        (void)std::vector<int>().at(3);
    } catch (std::out_of_range const&) {
        log += "out-of-range ";
    }
    try {
        try {
            throw std::runtime_error("inner");
        } catch (...) {
            std::throw_with_nested(std::logic_error("outer"));
        }
    } catch (std::logic_error const& e) {
        // throw_with_nested stored the active "inner" error beside "outer", and rethrow_if_nested
        // throws it again, so the two steps together log "nested:outer:inner ".
        log += std::string("nested:") + e.what() + ":";
        try {
            std::rethrow_if_nested(e);
        } catch (std::runtime_error const& inner) {
            log += std::string(inner.what()) + " ";
        }
    }
    std::promise<int> promise;
    // The exception is stored before the future is taken, so get() throws at once and no second
    // thread is needed.
    promise.set_exception(std::make_exception_ptr(std::range_error("future")));
    try {
        promise.get_future().get();
    } catch (std::range_error const& e) {
        log += std::string("future:") + e.what() + " ";
    }
    std::exception_ptr const a = std::make_exception_ptr(1);
    std::exception_ptr const b = a;
    log += a == b ? "ptr-equal " : "ptr-differ ";
    // All the handlers above have ended by now. Called outside any catch clause, the function must
    // therefore find no current exception; called inside one, it would log "handled?".
    log += std::current_exception() == nullptr ? "none-handled" : "handled?";
    return log;
}

} // namespace behaviour

#endif
