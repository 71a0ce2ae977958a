// The throw capture loaded and unloaded at run time: registration at load,
// threads that were running before the load, release of the unloading
// thread's table, removal at unload, and threads that outlive the unload.
//
// ONTHROW_DLL and WALK_DLL name the deliverables of one configuration.
#include "check.h"
#include "support.h"

namespace {

onthrow_api api = {nullptr, nullptr};

HMODULE load_onthrow()
{
    HMODULE const module = LoadLibraryA(ONTHROW_DLL);
    api.query = nullptr;
    api.capture_switch = nullptr;
    if (module != nullptr) {
        api.query = reinterpret_cast<query_fn>(
            reinterpret_cast<void*>(GetProcAddress(module, "zelnor_callsnap_impl_current_exception_callsnap")));
        api.capture_switch = reinterpret_cast<switch_fn>(
            reinterpret_cast<void*>(GetProcAddress(module, "zelnor_callsnap_impl_ref_capture_callsnaps_at_throw")));
    }
    return module;
}

bool mapped(void const* address)
{
    MEMORY_BASIC_INFORMATION info;
    return VirtualQuery(address, &info, sizeof info) == sizeof info && info.State != MEM_FREE;
}

// Throws and catches once, with or without the library; true when the catch
// clause ran.
bool plain_throw()
{
    try {
        throw_boom(40);
    } catch (boom const& b) {
        return b.id == 40;
    }
    return false;
}

// --- Steps of the scripted threads -----------------------------------------

struct thread_state {
    bool capture;
    bool recorded;
    bool caught_after_unload;
};

void step_plain_throw(void* arg)
{
    // Also brings the runtime's own per-thread data into being.
    static_cast<thread_state*>(arg)->caught_after_unload = plain_throw();
}

void step_throw_with_library(void* arg)
{
    thread_state& s = *static_cast<thread_state*>(arg);
    *api.capture_switch() = s.capture ? 1 : 0;
    s.recorded = nested_throws(api, 2);
}

// --- Checks ---------------------------------------------------------------------

void check_not_loaded()
{
    check_group("before load");
    CHECK(GetModuleHandleA(ONTHROW_DLL) == nullptr);
    CHECK(GetModuleHandleA(WALK_DLL) == nullptr);
    CHECK(plain_throw());
}

// Runs the checks that need threads started before the load, around one load
// and unload of the library.
void check_load_cycle()
{
    // Threads running before the load: one records with the switch on, one
    // throws with it off as the control, one keeps its table across unload.
    thread_state loud = {true, false, false};
    thread_state quiet = {false, false, false};
    thread_state survivor = {true, false, false};
    scripted_thread::step const steps[] = {step_plain_throw, step_throw_with_library};
    scripted_thread::step const survivor_steps[] = {step_plain_throw, step_throw_with_library, step_plain_throw};
    scripted_thread t_loud = {steps, 2, &loud, nullptr, nullptr, nullptr, 0};
    scripted_thread t_quiet = {steps, 2, &quiet, nullptr, nullptr, nullptr, 0};
    scripted_thread t_survivor = {survivor_steps, 3, &survivor, nullptr, nullptr, nullptr, 0};
    check_group("threads before load");
    if (!CHECK(start(t_loud) && start(t_quiet) && start(t_survivor)))
        return;
    CHECK(advance(t_loud) && advance(t_quiet) && advance(t_survivor));

    check_group("load");
    HMODULE const module = load_onthrow();
    if (!CHECK(module != nullptr && api.query != nullptr && api.capture_switch != nullptr))
        return;
    CHECK(GetModuleHandleA(WALK_DLL) != nullptr); // bound by import at load
    // Registered by the load itself: the very next throw is recorded.
    try {
        throw_boom(41);
    } catch (boom const&) {
        trace const seen = api.query();
        CHECK(seen != nullptr && trace_contains(seen, reinterpret_cast<void const*>(&throw_boom)));
    }

    check_group("threads before load");
    long before = heap_busy_blocks();
    CHECK(advance(t_quiet));
    long const quiet_held = heap_busy_blocks() - before;
    before = heap_busy_blocks();
    CHECK(advance(t_loud));
    long const loud_held = heap_busy_blocks() - before;
    CHECK(loud.recorded);
    CHECK(!quiet.recorded);
    CHECK(loud_held - quiet_held == 3); // the array and two buffers
    before = heap_busy_blocks();
    CHECK(finish(t_quiet));
    long const quiet_end = heap_busy_blocks() - before;
    before = heap_busy_blocks();
    CHECK(finish(t_loud));
    long const loud_end = heap_busy_blocks() - before;
    CHECK(loud_end - quiet_end == -3); // released at thread end

    check_group("unload");
    CHECK(advance(t_survivor)); // now holds a table of its own
    CHECK(survivor.recorded);
    // The unloading thread's table: an array and one buffer, released by the
    // unload. The same load and unload without it is the control.
    try {
        throw_boom(42);
    } catch (boom const&) {
    }
    before = heap_busy_blocks();
    CHECK(FreeLibrary(module));
    long const unload_with_table = heap_busy_blocks() - before;
    CHECK(GetModuleHandleA(ONTHROW_DLL) == nullptr);
    CHECK(GetModuleHandleA(WALK_DLL) == nullptr);
    CHECK(!mapped(module)); // a handler left behind would now fault
    CHECK(plain_throw());

    HMODULE const again = load_onthrow();
    CHECK(again != nullptr);
    before = heap_busy_blocks();
    CHECK(again != nullptr && FreeLibrary(again));
    long const unload_without_table = heap_busy_blocks() - before;
    CHECK(unload_with_table - unload_without_table == -2);

    // The survivor throws again and ends after the library is gone: no call
    // may reach the unmapped code, and it must end normally.
    survivor.caught_after_unload = false;
    CHECK(finish(t_survivor));
    CHECK(survivor.caught_after_unload);
}

void check_reload()
{
    check_group("reload");
    HMODULE const module = load_onthrow();
    if (!CHECK(module != nullptr))
        return;
    try {
        throw_boom(43);
    } catch (boom const&) {
        CHECK(api.query() != nullptr);
    }
    CHECK(*api.capture_switch() == 1);
    CHECK(FreeLibrary(module));
    CHECK(plain_throw());
}

} // namespace

int main()
{
    check_not_loaded();
    check_load_cycle();
    check_reload();
    return check_finish();
}
