// The uncaught-exception report: a terminate handler that describes the
// exception and its stack on standard error, then hands over to the handler
// it replaced. One thread reports; any other that terminates meanwhile waits
// for it, then hands over too. Where symbolising could hang (a signal
// handler, which may have interrupted the heap; the symbol state held by an
// interrupted frame or by a thread the forked child does not have) the
// report is raw lines written with async-signal-safe calls.
#include <cxxabi.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <string>
#include <typeinfo>
#include <vector>

#include "format/trace_text.h"
#include "symbols/describe.h"
#include "reports/raw_frames.h"
#include "reports/report_claim.h"
#include "reports/interrupted.h"
#include "symbols/resolver.h"
#include "reports/safe_text.h"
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
// Exported by the null backend alone: only its presence is asked.
extern "C" void const* const* zelnor_callsnap_impl_return_nullptr() noexcept __attribute__((weak));

namespace zelnor {
namespace callsnap {

namespace {

using reports::append;
using reports::safe_text;

std::atomic<std::terminate_handler> previous_handler{nullptr};

// How long the report waits for another thread's symbolising.
constexpr auto symbols_patience = std::chrono::seconds(5);

constexpr size_t frame_limit = 256;

// The report's own memory: one report per process.
void const* frames_now[frame_limit];
constexpr size_t raw_piece = 32;
reports::raw_frame raw_frames[raw_piece];

struct exception_stack {
    void const* const* frames;
    size_t count;
    char const* which;
};

size_t terminated_length(void const* const* trace)
{
    size_t count = 0;
    while (count < frame_limit && trace[count] != nullptr)
        ++count;
    return count;
}

// The frames at the first throw, from the origin library; else at the
// throw, from the throw capture; else the frames at terminate.
exception_stack stack_of_exception(size_t count_now) noexcept
{
    if (zelnor_callsnap_origin_of_current_exception != nullptr) {
        if (void const* const* trace = zelnor_callsnap_origin_of_current_exception())
            return {trace, terminated_length(trace), "at the first throw"};
    }
    if (zelnor_callsnap_impl_current_exception_callsnap != nullptr) {
        if (void const* const* trace = zelnor_callsnap_impl_current_exception_callsnap())
            return {trace, terminated_length(trace), "at the throw"};
    }
    return {frames_now, count_now, "at terminate"}; // none for a nested level (count_now 0)
}

// What the report says under a stack without frames: never nothing.
char const* no_frames_line() noexcept
{
    return zelnor_callsnap_impl_return_nullptr != nullptr
        ? "  (no frames: the null backend is linked, and it captures nothing)\n"
        : "  (no frames)\n";
}

std::vector<frame> frames_of(void const* const* trace, size_t count)
{
    std::vector<frame> frames;
    for (size_t i = 0; i < count; ++i)
        frames.emplace_back(trace[i]);
    return frames;
}

void append_frames(std::vector<frame>& frames, void const* const* trace)
{
    for (size_t i = 0; trace[i] != nullptr && i < frame_limit; ++i)
        frames.emplace_back(trace[i]);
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
        text += format::report_text(frames.data(), frames.size(), frame_limit);
    }
    if (kept < count)
        text += "  rethrown " + std::to_string(count - kept) + " more times, not kept\n";
    return text;
}

// The what() of the exception being handled, or null.
char const* what_of_exception() noexcept
{
    try {
        throw; // the exception that terminate is handling
    } catch (std::exception const& e) {
        return e.what();
    } catch (...) {
        return nullptr;
    }
}

void append_heading(safe_text& text, char const* type_name, char const* what)
{
    if (type_name == nullptr) {
        append(text, "\nterminate called with no exception in flight\n");
        return;
    }
    append(text, "\nuncaught exception of type ");
    append(text, type_name);
    append(text, "\n");
    if (what != nullptr) {
        append(text, "  what(): ");
        append(text, what);
        append(text, "\n");
    }
}

// Whether the trace ends at a frame the walk could not step past.
bool ends_cut(exception_stack const& stack) noexcept
{
    return stack.count > 0 && reports::walk_cut_at(reinterpret_cast<uintptr_t>(stack.frames[stack.count - 1]), false);
}

// An exception nested in the one being handled (std::throw_with_nested),
// with the stack of its first throw when the origin library or the throw
// capture knows it.
struct nested_level {
    std::string type;
    bool has_what = false;
    std::string what;
    std::vector<frame> stack;
    char const* which = nullptr;
};

// Deep enough for any real chain, and an end to a pathological one.
constexpr size_t nested_limit = 32;

// Whether a trace passes through this library: the throw capture's answer
// for a nested exception is the rethrow that add_nested_levels makes, not
// the exception's own throw.
bool passes_through_this_library(void const* const* trace, size_t count) noexcept
{
    Dl_info self;
    if (dladdr(reinterpret_cast<void const*>(&passes_through_this_library), &self) == 0)
        return true;
    for (size_t i = 0; i < count; ++i) {
        Dl_info holder;
        if (dladdr(trace[i], &holder) != 0 && holder.dli_fbase == self.dli_fbase)
            return true;
    }
    return false;
}

// Called inside a catch clause of the level above; adds the levels below,
// outermost first.
void add_nested_levels(std::vector<nested_level>& levels)
{
    try {
        throw;
    } catch (std::nested_exception const& outer) {
        if (outer.nested_ptr() == nullptr || levels.size() >= nested_limit)
            return;
        try {
            outer.rethrow_nested();
        } catch (...) {
            nested_level level;
            if (std::type_info const* const type = abi::__cxa_current_exception_type())
                level.type = symbols::demangle(type->name());
            if (char const* const what = what_of_exception()) {
                level.has_what = true;
                level.what = what;
            }
            exception_stack const stack = stack_of_exception(0);
            if (stack.count > 0 && !passes_through_this_library(stack.frames, stack.count)) {
                level.stack = frames_of(stack.frames, stack.count);
                level.which = stack.which;
            }
            levels.push_back(std::move(level));
            add_nested_levels(levels);
        }
    } catch (...) {
    }
}

std::string nested_text(std::vector<nested_level> const& levels)
{
    std::string text;
    for (nested_level const& level : levels) {
        text += "  nested exception of type " + level.type + "\n";
        if (level.has_what)
            text += "    what(): " + level.what + "\n";
        if (level.which != nullptr) {
            text += "    stack ";
            text += level.which;
            text += ":\n";
            text += format::report_text(level.stack.data(), level.stack.size(), frame_limit);
        }
    }
    return text;
}

// With names, files and lines; false when the symbol state cannot be used.
bool write_full_report(std::type_info const* type, exception_stack const& stack)
{
    std::vector<frame> const frames = frames_of(stack.frames, stack.count);
    std::vector<symbols::frame_symbols_ptr> known;
    if (!symbols::try_symbolise(frames.data(), frames.size(), std::chrono::steady_clock::now() + symbols_patience,
                                known))
        return false;
    std::string const hops = type != nullptr ? hops_of_exception() : std::string();
    std::string const type_name = type != nullptr ? symbols::demangle(type->name()) : std::string();
    std::vector<nested_level> levels;
    if (type != nullptr)
        add_nested_levels(levels);
    safe_text heading{};
    append_heading(heading, type != nullptr ? type_name.c_str() : nullptr,
                   type != nullptr ? what_of_exception() : nullptr);
    std::string text(heading.data, heading.size);
    text += "  stack ";
    text += stack.which;
    text += ":\n";
    text += frames.empty() ? no_frames_line() : format::report_text(frames.data(), frames.size(), frame_limit);
    if (ends_cut(stack))
        text += reports::walk_cut_line;
    text += hops;
    text += nested_text(levels);
    reports::write_all(STDERR_FILENO, text.data(), text.size());
    return true;
}

// Raw lines, async-signal-safe. The type's name stays mangled: demangling
// allocates.
void write_raw_report(std::type_info const* type, exception_stack const& stack, char const* why) noexcept
{
    // Static: a signal handler's alternate stack may be small.
    static safe_text text;
    text.size = 0;
    append_heading(text, type != nullptr ? type->name() : nullptr, type != nullptr ? what_of_exception() : nullptr);
    append(text, "  stack ");
    append(text, stack.which);
    append(text, " (names not available: ");
    append(text, why);
    append(text, "):\n");
    reports::write_out(STDERR_FILENO, text);
    // By pieces: a raw frame holds a whole path.
    for (size_t first = 0; first < stack.count; first += raw_piece) {
        size_t const count = stack.count - first < raw_piece ? stack.count - first : raw_piece;
        for (size_t i = 0; i < count; ++i) {
            raw_frames[i].address = reinterpret_cast<uintptr_t>(stack.frames[first + i]);
            raw_frames[i].exact = false;
        }
        reports::find_raw_modules(raw_frames, count);
        for (size_t i = 0; i < count; ++i)
            reports::write_raw_line(STDERR_FILENO, text, first + i, raw_frames[i]);
    }
    if (stack.count == 0)
        append(text, no_frames_line());
    if (ends_cut(stack))
        append(text, reports::walk_cut_line);
    reports::write_out(STDERR_FILENO, text);
}

__attribute__((noinline)) void report() noexcept
{
    std::type_info const* const type = abi::__cxa_current_exception_type();
    // Before anything that could throw on this thread: the throw capture's
    // answer belongs to the exception being handled.
    // Skipped: the walk, this function and the handler.
    size_t const count_now = reports::walk_this_thread(frames_now, frame_limit, 3);
    exception_stack const stack = stack_of_exception(count_now);
    for (size_t i = 0; i < count_now; ++i) {
        if (reports::returns_from_signal(frames_now[i])) {
            write_raw_report(type, stack, "in a signal handler");
            return;
        }
    }
    bool written = false;
    try {
        written = write_full_report(type, stack);
    } catch (...) {
    }
    if (!written)
        write_raw_report(type, stack, "the symbol state is busy");
}

[[noreturn]] void report_and_hand_over() noexcept
{
    // Waited: another thread's report is written. Done or again: this
    // thread reported, or terminate came from inside the report: straight on.
    reports::report_claim& claim = reports::process_report_claim();
    if (reports::claim_report(claim) == reports::claim_outcome::report) {
        claim.stage.store("finish the uncaught-exception report");
        report();
        reports::finish_report(claim);
    }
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
    reports::prepare_walk_cut_check();
    std::set_terminate(report_and_hand_over);
}

} // namespace callsnap
} // namespace zelnor

