// The uncaught-exception report: a terminate handler that describes the
// exception and its stack on standard error, then hands over to the handler
// it replaced.
#include <cxxabi.h>
#include <stdlib.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>
#include <exception>
#include <string>
#include <typeinfo>
#include <vector>

#include "symbols/describe.h"
#include "zelnor/callsnap/frame.h"
#include "zelnor/callsnap/onthrow.h"
#include "zelnor/callsnap/uncaught.h"

// The throw capture's query and the origin library's when the program links
// them; null otherwise. The symbolising library must not pull either in by
// itself.
extern "C" void const* const* zelnor_callsnap_impl_current_exception_callsnap() noexcept __attribute__((weak));
extern "C" void const* const* zelnor_callsnap_origin_of_current_exception() noexcept __attribute__((weak));
extern "C" void const* zelnor_callsnap_origin_current_object() noexcept __attribute__((weak));
extern "C" size_t zelnor_callsnap_origin_hop_count(void const*) noexcept __attribute__((weak));
extern "C" void const* const* zelnor_callsnap_origin_hop(void const*, size_t, unsigned long long*) noexcept
    __attribute__((weak));

namespace zelnor {
namespace callsnap {

namespace {

std::atomic<std::terminate_handler> previous_handler{nullptr};
std::atomic<bool> reported{false};

void write_all(std::string const& text) noexcept
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t const n = write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

struct stack_walk {
    std::vector<frame>* frames;
    size_t skip;
};

// Never grows the vector (room for 256 is reserved), so it cannot throw.
_Unwind_Reason_Code take_frame(_Unwind_Context* context, void* data) noexcept
{
    auto& walk = *static_cast<stack_walk*>(data);
    uintptr_t const ip = _Unwind_GetIP(context);
    if (ip == 0 || walk.frames->size() == 256)
        return _URC_END_OF_STACK;
    if (walk.skip > 0)
        --walk.skip;
    else
        walk.frames->emplace_back(reinterpret_cast<void const*>(ip));
    return _URC_NO_REASON;
}

void append_frames(std::vector<frame>& frames, void const* const* trace)
{
    for (size_t i = 0; trace[i] != nullptr && i < 256; ++i)
        frames.emplace_back(trace[i]);
}

// The frames at the first throw, from the origin library; else at the
// throw, from the throw capture; else this thread's frames now, without this
// function's.
std::vector<frame> stack_of_exception(char const*& which)
{
    std::vector<frame> frames;
    frames.reserve(256);
    if (zelnor_callsnap_origin_of_current_exception != nullptr) {
        if (void const* const* trace = zelnor_callsnap_origin_of_current_exception()) {
            append_frames(frames, trace);
            which = "at the first throw";
            return frames;
        }
    }
    if (zelnor_callsnap_impl_current_exception_callsnap != nullptr) {
        if (void const* const* trace = zelnor_callsnap_impl_current_exception_callsnap()) {
            append_frames(frames, trace);
            which = "at the throw";
            return frames;
        }
    }
    stack_walk walk{&frames, 1};
    _Unwind_Backtrace(take_frame, &walk);
    which = "at terminate";
    return frames;
}

// Each rethrow the origin library kept of the exception being handled, with
// the thread that raised it again.
std::string hops_of_exception()
{
    std::string text;
    if (zelnor_callsnap_origin_current_object == nullptr || zelnor_callsnap_origin_hop_count == nullptr
        || zelnor_callsnap_origin_hop == nullptr)
        return text;
    void const* const object = zelnor_callsnap_origin_current_object();
    size_t const count = object != nullptr ? zelnor_callsnap_origin_hop_count(object) : 0;
    size_t kept = 0;
    for (size_t i = 0; i < count; ++i) {
        unsigned long long thread = 0;
        void const* const* const trace = zelnor_callsnap_origin_hop(object, i, &thread);
        if (trace == nullptr)
            continue;
        ++kept;
        std::vector<frame> frames;
        append_frames(frames, trace);
        text += "  rethrown on thread " + std::to_string(thread) + ":\n";
        text += detail::to_string(frames.data(), frames.size());
    }
    if (kept < count)
        text += "  rethrown " + std::to_string(count - kept) + " more times, not kept\n";
    return text;
}

void report() noexcept
{
    try {
        std::type_info const* const type = abi::__cxa_current_exception_type();
        if (type == nullptr)
            return; // terminate without an exception: the next handler says so
        // Before anything that could throw on this thread: the throw
        // capture's answer belongs to the exception being handled.
        char const* which = "";
        std::vector<frame> const frames = stack_of_exception(which);
        std::string const hops = hops_of_exception();
        std::string text = "\nuncaught exception of type " + symbols::demangle(type->name()) + "\n";
        try {
            throw; // the exception that terminate is handling
        } catch (std::exception const& e) {
            text += "  what(): ";
            text += e.what();
            text += '\n';
        } catch (...) {
        }
        text += "  stack ";
        text += which;
        text += ":\n";
        text += detail::to_string(frames.data(), frames.size());
        text += hops;
        write_all(text);
    } catch (...) {
    }
}

[[noreturn]] void report_and_hand_over() noexcept
{
    // Once only: a second terminate, from here or from another thread, goes
    // straight on.
    if (!reported.exchange(true))
        report();
    if (std::terminate_handler const next = previous_handler.load())
        next();
    abort();
}

} // namespace

void print_uncaught_exceptions() noexcept
{
    std::terminate_handler const current = std::get_terminate();
    if (current == report_and_hand_over)
        return;
    previous_handler.store(current);
    std::set_terminate(report_and_hand_over);
}

} // namespace callsnap
} // namespace zelnor
