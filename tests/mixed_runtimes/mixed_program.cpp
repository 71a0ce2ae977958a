// A program whose C++ runtime differs from its library's (mixed_library.cpp),
// so that libstdc++ and libc++abi are both loaded, with the throw capture
// (MIXED_ONTHROW), the origin library (MIXED_ORIGIN), both, or neither.
// Each case throws across the two, and the program checks that the catch
// clause reached is the one the process reaches without callsnap (the build
// with neither runs the same table) and that the traces start where a
// single-runtime process's do. Exits 0 when every case holds.
#include <dlfcn.h>
#include <stdio.h>

#include <exception>
#include <stdexcept>

#include "zelnor/callsnap/origin.h"
#include "zelnor/callsnap/stacktrace.h"

extern "C" {
size_t mixed_library_length(char const* text);
void mixed_library_throw();
void mixed_library_rethrow(void (*thrower)());
void mixed_library_rethrow_exception(void (*thrower)());
int mixed_library_catches(void (*thrower)());
}

#define MIXED_NOINLINE __attribute__((noinline))
#define MIXED_NO_TAIL_CALL() __asm__ __volatile__("" ::: "memory")

// The throwers and the cases are exported C functions, so that dladdr names
// them and a trace that starts in one is told apart from one in main.
extern "C" {

MIXED_NOINLINE void mixed_program_throw()
{
    throw std::runtime_error("thrown in the program");
}

MIXED_NOINLINE void program_rethrows()
{
    try {
        mixed_program_throw();
    } catch (...) {
        throw;
    }
}

MIXED_NOINLINE void program_rethrows_exception_ptr(void (*thrower)())
{
    std::exception_ptr stored;
    try {
        thrower();
    } catch (...) {
        stored = std::current_exception();
    }
    std::rethrow_exception(stored);
}

MIXED_NOINLINE void program_rethrow_exception_program()
{
    program_rethrows_exception_ptr(mixed_program_throw);
    MIXED_NO_TAIL_CALL();
}

MIXED_NOINLINE void program_rethrow_exception_library()
{
    program_rethrows_exception_ptr(mixed_library_throw);
    MIXED_NO_TAIL_CALL();
}

MIXED_NOINLINE void program_rethrows_library()
{
    try {
        mixed_library_throw();
    } catch (...) {
        throw;
    }
}

MIXED_NOINLINE void library_rethrows_library()
{
    mixed_library_rethrow(mixed_library_throw);
    MIXED_NO_TAIL_CALL();
}

MIXED_NOINLINE void library_rethrows_program()
{
    mixed_library_rethrow(mixed_program_throw);
    MIXED_NO_TAIL_CALL();
}

MIXED_NOINLINE void library_rethrow_exception_program()
{
    mixed_library_rethrow_exception(mixed_program_throw);
    MIXED_NO_TAIL_CALL();
}

} // extern "C"

namespace {

enum class caught { runtime_error, anything };

// What a case throws, which clause catches it, and the function each trace
// starts in; null where the runtime that raises the exception has none of
// its own (the library's std::current_exception of a foreign exception is
// empty, so it raises no exception of the program's) and there is no trace
// to check.
struct throw_case {
    char const* name;
    void (*run)();
    caught expected;
    void (*throw_starts_in)();
    void (*origin_starts_in)();
};

void (*const library_throw)() = mixed_library_throw;

throw_case const cases[] = {
    {"program throws", mixed_program_throw, caught::runtime_error, mixed_program_throw, mixed_program_throw},
    {"program rethrows", program_rethrows, caught::runtime_error, mixed_program_throw, mixed_program_throw},
    {"program rethrow_exception", program_rethrow_exception_program, caught::runtime_error,
     reinterpret_cast<void (*)()>(program_rethrows_exception_ptr), mixed_program_throw},
    {"library throws", library_throw, caught::runtime_error, library_throw, library_throw},
    {"library rethrows its own", library_rethrows_library, caught::runtime_error, library_throw, library_throw},
    {"library rethrows the program's", library_rethrows_program, caught::runtime_error, mixed_program_throw,
     mixed_program_throw},
    {"program rethrows the library's", program_rethrows_library, caught::runtime_error, library_throw, library_throw},
    {"program rethrow_exception of the library's", program_rethrow_exception_library, caught::runtime_error,
     reinterpret_cast<void (*)()>(program_rethrows_exception_ptr), library_throw},
    {"library rethrow_exception of the program's", library_rethrow_exception_program, caught::anything, nullptr,
     nullptr},
};

#if MIXED_ONTHROW || MIXED_ORIGIN
// The exported function a return address lies in, or null.
void const* function_of(void const* return_address)
{
    Dl_info info{};
    if (dladdr(static_cast<char const*>(return_address) - 1, &info) == 0)
        return nullptr;
    return info.dli_saddr;
}

char const* name_of(void const* return_address)
{
    Dl_info info{};
    if (dladdr(static_cast<char const*>(return_address) - 1, &info) == 0 || info.dli_sname == nullptr)
        return "?";
    return info.dli_sname;
}

bool starts_in(char const* case_name, char const* which, zelnor::callsnap::stacktrace const& trace,
               void (*expected)())
{
    if (expected == nullptr)
        return true;
    if (!trace.empty() && function_of(trace[0].address) == reinterpret_cast<void const*>(expected))
        return true;
    fprintf(stderr, "%s: the %s trace starts in %s, not in the thrower (%zu frames)\n", case_name, which,
            trace.empty() ? "nothing" : name_of(trace[0].address), trace.size());
    return false;
}

#endif

// Checks the traces inside the catch clause that caught the case.
bool check_traces(throw_case const& c)
{
    bool ok = true;
    static_cast<void>(c);
#if MIXED_ONTHROW
    ok = starts_in(c.name, "throw", zelnor::callsnap::stacktrace::from_current_exception(), c.throw_starts_in) && ok;
#endif
#if MIXED_ORIGIN
    ok = starts_in(c.name, "origin", zelnor::callsnap::origin_of_current_exception(), c.origin_starts_in) && ok;
#endif
    return ok;
}

bool run_case(throw_case const& c)
{
    caught clause;
    bool traces_ok;
    try {
        c.run();
        fprintf(stderr, "%s: nothing thrown\n", c.name);
        return false;
    } catch (std::runtime_error const&) {
        clause = caught::runtime_error;
        traces_ok = check_traces(c);
    } catch (...) {
        clause = caught::anything;
        traces_ok = check_traces(c);
    }
    if (clause != c.expected) {
        fprintf(stderr, "%s: caught by the wrong clause\n", c.name);
        return false;
    }
    return traces_ok;
}

} // namespace

int main()
{
    // The library's runtime works in this process.
    bool ok = mixed_library_length("four") == 4;
    for (throw_case const& c : cases)
        ok = run_case(c) && ok;
    // An exception of the program's runtime passes through the library's
    // catch (...) as a foreign one.
    ok = mixed_library_catches(mixed_program_throw) == 1 && ok;
    printf("%s\n", ok ? "every case holds" : "some cases failed");
    return ok ? 0 : 1;
}
