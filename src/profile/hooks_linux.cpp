// The runtime's entry points the profile sees: __cxa_throw (each new
// exception counts once, by the trace at its throw) and __cxa_begin_catch
// (the catch clause that first takes it). Rethrows are not new throws and
// are not counted.
//
// Calls reach these through the PLT, as long as the library precedes the
// runtime in the global lookup scope (linked by the executable, or
// preloaded). Beside the throw capture or the origin library, each library
// forwards to the next definition, so every one of them sees every throw.
#include <string.h>

#include <atomic>

#include "platform/linux_hooks.h"
#include "profile/tables.h"
#include "zelnor/callsnap/frames.h"

namespace zelnor {
namespace callsnap {
namespace profile {

namespace {

using platform::hooked_entry;
constexpr hooked_entry cxa_begin_catch_entry = {"__cxa_begin_catch", "CXXABI_1.3"};

// Found at load, so that a throw takes no loader lock; looked up again at a
// hook's first call if the runtime was not there yet.
std::atomic<void*> next_cxa_throw{platform::find_next_definition(platform::cxa_throw_entry)};
std::atomic<void*> next_cxa_begin_catch{platform::find_next_definition(cxa_begin_catch_entry)};

// 0 is collect, 1 the hook's entry, 2 its trampoline, 3 the caller of
// __cxa_throw, where the trace starts, as the throw capture's does.
constexpr size_t hook_skip_frames = 3;

// Both runtimes put the thrown object right after its _Unwind_Exception,
// which is 32 bytes on every architecture here (linux_handled_exception.cpp),
// and start that with the exception class: "GNUCC++" or "CLNGC++", then 0
// for a primary exception.
constexpr size_t unwind_exception_bytes = 32;
constexpr uint64_t libstdcxx_primary = 0x474e5543432b2b00;
constexpr uint64_t libcxxabi_primary = 0x434c4e47432b2b00;

// The mangled name a std::type_info holds after its vtable pointer, without
// the '*' GCC puts in front of the names of types local to one object.
char const* mangled_name_of(void const* type_info) noexcept
{
    if (type_info == nullptr)
        return nullptr;
    char const* name;
    memcpy(&name, static_cast<char const*>(type_info) + sizeof(void*), sizeof name);
    if (name != nullptr && *name == '*')
        ++name;
    return name;
}

void remember_in_flight(site_table& table, uintptr_t object, uint32_t slot) noexcept
{
    for (in_flight_throw& entry : table.in_flight) {
        if (entry.object == object) {
            entry.slot = slot;
            return;
        }
    }
    in_flight_throw& entry = table.in_flight[table.next_in_flight++ % in_flight_slots];
    entry.object = object;
    entry.slot = slot;
}

// Inlined into the entry so that the frames above collect are the same in
// every configuration.
CALLSNAP_ALWAYS_INLINE void count_throw(void* object, void const* type_info) noexcept
{
    site_table* const table = this_thread_table();
    if (table == nullptr) {
        count_tableless_throw();
        return;
    }
    // One frame more than kept tells whether the stack went on.
    void const* frames[site_frames + 1];
    size_t n = detail::this_thread_frames::collect(frames, site_frames + 1, hook_skip_frames);
    bool const cut = n > site_frames;
    if (cut)
        n = site_frames;
    site_slot* const slot = find_or_add_site(*table, frames, n, cut, hash_frames(frames, n), mangled_name_of(type_info));
    if (slot == nullptr) {
        table->not_counted.store(table->not_counted.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        return;
    }
    slot->count.store(slot->count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    remember_in_flight(*table, reinterpret_cast<uintptr_t>(object), static_cast<uint32_t>(slot - table->slots));
}

// `unwind_header` is the caught exception's _Unwind_Exception; `at` the
// return address of the catch clause's call, inside the catching function.
CALLSNAP_ALWAYS_INLINE void note_catch(void const* unwind_header, void const* at) noexcept
{
    site_table* const table = this_thread_table_if_any();
    if (table == nullptr || unwind_header == nullptr)
        return;
    uintptr_t const object = reinterpret_cast<uintptr_t>(unwind_header) + unwind_exception_bytes;
    for (in_flight_throw& entry : table->in_flight) {
        if (entry.object != object)
            continue;
        entry.object = 0;
        // A dependent exception (std::rethrow_exception) or a foreign one is
        // no throw of this table's: only a primary matches.
        uint64_t exception_class;
        memcpy(&exception_class, unwind_header, sizeof exception_class);
        if ((exception_class != libstdcxx_primary && exception_class != libcxxabi_primary)
            || entry.slot >= table->used.load(std::memory_order_relaxed))
            return;
        site_slot& slot = table->slots[entry.slot];
        uintptr_t const here = reinterpret_cast<uintptr_t>(at);
        uintptr_t const known = slot.caught_at.load(std::memory_order_relaxed);
        if (known == 0)
            slot.caught_at.store(here, std::memory_order_relaxed);
        else if (known != here)
            slot.caught_elsewhere.store(true, std::memory_order_relaxed);
        return;
    }
}

} // namespace

} // namespace profile
} // namespace callsnap
} // namespace zelnor

namespace {
namespace platform = zelnor::callsnap::platform;
namespace profile = zelnor::callsnap::profile;
} // namespace

// Hook entries: `arguments` points at the entry point's first arguments as
// the caller passed them.
extern "C" {

__attribute__((visibility("hidden"), noinline, used))
void* callsnap_profile_throw_entry(void** arguments) noexcept
{
    profile::count_throw(arguments[0], arguments[1]);
    return platform::next_definition(profile::next_cxa_throw, platform::cxa_throw_entry);
}

__attribute__((visibility("hidden"), noinline, used))
void* callsnap_profile_begin_catch_entry(void** arguments) noexcept
{
    profile::note_catch(arguments[0], arguments[CALLSNAP_HOOK_RETURN_ADDRESS_SLOT]);
    return platform::next_definition(profile::next_cxa_begin_catch, profile::cxa_begin_catch_entry);
}

} // extern "C"

// Versioned as the other hooking libraries' hooks are (linux_hooks.h): found
// at run time, never bound by a link.
__asm__(".text\n"
        CALLSNAP_HOOK_TRAMPOLINE("callsnap_profile_hook_cxa_throw", "callsnap_profile_throw_entry")
        CALLSNAP_HOOK_SYMVER("callsnap_profile_hook_cxa_throw", "__cxa_throw", "CXXABI_1.3")
        CALLSNAP_HOOK_TRAMPOLINE("callsnap_profile_hook_begin_catch", "callsnap_profile_begin_catch_entry")
        CALLSNAP_HOOK_SYMVER("callsnap_profile_hook_begin_catch", "__cxa_begin_catch", "CXXABI_1.3"));
