// Pieces every library that interposes the C++ runtime's throw entry points
// on Linux shares: the trampoline (linux_trampolines.h), the lookup of the
// next definition (linux_hooks.cpp), and the exception a catch clause is
// handling, read through the Itanium ABI of whichever runtime the program
// uses (linux_handled_exception.cpp). Compile both into each such library;
// everything here is hidden, so each library has its own copy.
//
// Only C headers and <atomic>: a hooking library links no C++ runtime, so
// libstdc++ and libc++ programs load the same build.
#ifndef ZELNOR_CALLSNAP_PLATFORM_LINUX_HOOKS_H
#define ZELNOR_CALLSNAP_PLATFORM_LINUX_HOOKS_H

#include "platform/config.h"

#if CALLSNAP_PLATFORM_LINUX

#include <stdint.h>

#include <atomic>

namespace zelnor {
namespace callsnap {
namespace platform {

// The interposed entry points. libstdc++ versions them; libc++abi does not.
// The version is the one programs bind to (see the hooking library's map).
struct hooked_entry {
    char const* name;
    char const* version;
};
constexpr hooked_entry cxa_throw_entry = {"__cxa_throw", "CXXABI_1.3"};
constexpr hooked_entry cxa_rethrow_entry = {"__cxa_rethrow", "CXXABI_1.3"};
// libstdc++'s std::rethrow_exception(std::exception_ptr).
constexpr hooked_entry rethrow_exception_entry = {"_ZSt17rethrow_exceptionNSt15__exception_ptr13exception_ptrE",
                                                  "CXXABI_1.3.3"};
// libc++abi's, behind libc++'s std::rethrow_exception.
constexpr hooked_entry rethrow_primary_entry = {"__cxa_rethrow_primary_exception", "CXXABI_1.3"};

// The definition of `entry` that follows the calling library in the lookup
// order, as the caller's own reference binds it (versioned from g++ code,
// unversioned from libc++ code: either binds to the first runtime that
// defines it), cached in `cache`. When there is none, the process ends with a
// message naming the entry on standard error: a hook never jumps to 0.
void* next_definition(std::atomic<void*>& cache, hooked_entry const& entry) noexcept;

// The same without ending the process: null when there is none.
void* find_next_definition(hooked_entry const& entry) noexcept;

// Writes "callsnap: <what> <name>\n" to standard error, async-signal-safely,
// and aborts.
[[noreturn]] void hook_fatal(char const* what, char const* name) noexcept;

// True when the hook whose arguments lie at `arguments` (as its trampoline
// passed them) was called by libc++'s std::rethrow_exception, which calls
// libc++abi's __cxa_rethrow_primary_exception: a frame of the runtime that
// a libstdc++ program's trace does not have, so traces leave it out.
bool called_by_libcxx_rethrow_exception(void* const* arguments) noexcept;

// The program's C++ runtime as the hooks see it: its per-thread exception
// globals (the Itanium ABI's __cxa_get_globals_fast), or null when unknown.
using cxa_globals_function = void* (*)();

// The runtime that defines the next __cxa_get_globals_fast in the lookup
// order (the one the program's throws reach).
cxa_globals_function next_runtime_globals() noexcept;

// The thrown object of the exception the innermost catch clause of this
// thread is handling, for a primary or a dependent exception of libstdc++
// or libc++abi; 0 outside a catch clause, for a foreign exception, or with
// no runtime.
uintptr_t handled_object_of(cxa_globals_function globals) noexcept;

// The runtime's count of exceptions thrown on this thread and not yet
// caught (__cxa_eh_globals::uncaughtExceptions); 0 with no runtime.
uint32_t in_flight_of(cxa_globals_function globals) noexcept;

} // namespace platform
} // namespace callsnap
} // namespace zelnor

#include "platform/linux_trampolines.h"

// Gives the trampoline `name` the versioned symbol `symbol@version`, not
// the default one: programs bind to it at run time (by version, or
// unversioned as the first version node), but a link never resolves a
// reference to it, so a program that links a C++ runtime statically keeps
// its throws inside itself instead of handing them to a shared runtime.
//
// A sanitizer intercepts __cxa_throw ahead of everything and finds the next
// definition with an unversioned dlsym, which passes over non-default
// versions: sanitizer builds of the tests export the hooks as default
// versions (and leave out the programs with a static runtime).
#if CALLSNAP_HOOK_DEFAULT_VERSION
#  define CALLSNAP_HOOK_SYMVER(name, symbol, version) ".symver " name ", " symbol "@@" version "\n"
#else
#  define CALLSNAP_HOOK_SYMVER(name, symbol, version) ".symver " name ", " symbol "@" version "\n"
#endif

#endif
#endif
