#include "scripted_platform.h"

#include "onthrow/interceptor.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

namespace scripted {

namespace {

struct state {
    std::map<void const*, size_t> blocks;
    std::vector<uintptr_t> handled;
    uint32_t in_flight = 0;
    std::vector<std::pair<void (*)(void*), void*>> exit_functions;
    probe_fn probe = nullptr;
    void* context = nullptr;
    bool in_probe = false;
    long calls = 0;
    long allocs = 0;
    long reallocs = 0;
    long frees = 0;
    char heap_tag = 0;
    int failing[2] = {0, 0};
    zelnor::callsnap::platform::first_chance_handler handler = nullptr;
};

// Built on first use, so a handler registered during another file's static initialisation still
// finds a complete state.
state& the()
{
    static state s;
    return s;
}

// Shows one call to the probe; true when the probe wants it to fail.
bool show(call c, phase p)
{
    state& s = the();
    if (p == phase::before)
        ++s.calls;
    if (s.probe == nullptr || s.in_probe)
        return false;
    // While this is set, platform calls made from inside the probe, even through an exception it
    // raises, return above, so the probe never re-enters itself.
    s.in_probe = true;
    bool const fail = s.probe(c, p, s.context);
    s.in_probe = false;
    return fail;
}

bool should_fail(heap_call kind)
{
    int& left = the().failing[static_cast<int>(kind)];
    if (left == 0)
        return false;
    // After fail_next(heap_call::alloc, 2), two allocations fail as the count goes 2, 1, 0; the
    // third finds 0 and goes through.
    --left;
    return true;
}

// Shows the after phase from its destructor, so early returns are covered too and the return
// expression has already been evaluated. The probe's answer is dropped here: only the before phase
// can fail a call.
struct shown {
    call c;
    ~shown() { show(c, phase::after); }
};

void* take(size_t bytes, bool zero)
{
    // A request for 0 bytes still gets a distinct address, but is recorded with size 0.
    void* const block = std::malloc(bytes == 0 ? 1 : bytes);
    // Fresh blocks are not zero unless asked, so missed zeroing shows.
    std::memset(block, zero ? 0 : 0xcd, bytes);
    the().blocks[block] = bytes;
    return block;
}

// Poisoned before it goes, so a stale reader sees garbage at once.
void give_back(void* block)
{
    auto const it = the().blocks.find(block);
    if (it == the().blocks.end())
        std::abort(); // not ours, or freed twice
    // The size comes from the map entry, so this must run before the erase.
    std::memset(block, 0xdd, it->second);
    the().blocks.erase(it);
    std::free(block);
}

} // namespace

zelnor::callsnap::platform::exception_record cxx_record(uintptr_t object, bool new_object)
{
    namespace onthrow = zelnor::callsnap::onthrow;
    zelnor::callsnap::platform::exception_record record{};
    record.code = onthrow::cxx_exception_code;
    record.flags = new_object ? new_object_flag : 0;
    record.number_parameters = 3;
    record.information[0] = onthrow::cxx_exception_magic;
    record.information[1] = object;
    return record;
}

long raise(zelnor::callsnap::platform::exception_record record)
{
    zelnor::callsnap::platform::exception_pointers pointers{&record, nullptr};
    return zelnor::callsnap::onthrow::throw_interceptor(&pointers);
}

void set_probe(probe_fn probe, void* context)
{
    the().probe = probe;
    the().context = context;
}

long calls_made() { return the().calls; }

size_t live_blocks() { return the().blocks.size(); }

heap_counts heap()
{
    state const& s = the();
    return {static_cast<long>(s.blocks.size()), s.allocs, s.reallocs, s.frees};
}

void fail_next(heap_call kind, int times) { the().failing[static_cast<int>(kind)] = times; }
void reset_failures() { the().failing[0] = the().failing[1] = 0; }
bool is_live(void const* block) { return the().blocks.count(block) != 0; }

size_t block_bytes(void const* block)
{
    // An unknown block and a live block of zero bytes both give 0; is_live() tells them apart, as
    // heap_realloc needs.
    auto const it = the().blocks.find(block);
    return it == the().blocks.end() ? 0 : it->second;
}

// Leaves the allocs counter alone, but the block is tracked, so live_blocks() rises and heap_free
// accepts it.
void* raw_alloc(size_t bytes) { return take(bytes, true); }

void begin_catch(uintptr_t object) { the().handled.push_back(object); }
void end_catch() { the().handled.pop_back(); }
size_t catch_depth() { return the().handled.size(); }
void end_all_catches()
{
    the().handled.clear();
    the().in_flight = 0;
}

void set_in_flight(uint32_t count) { the().in_flight = count; }
uint32_t in_flight() { return the().in_flight; }

int exit_registrations() { return static_cast<int>(the().exit_functions.size()); }

void run_exit_functions()
{
    // The list is taken out first, so a function that registers another while running does not
    // disturb this loop; the new one waits for the next run.
    auto functions = std::move(the().exit_functions);
    the().exit_functions.clear();
    for (auto const& f : functions)
        f.first(f.second);
}

zelnor::callsnap::platform::first_chance_handler registered_handler() { return the().handler; }

} // namespace scripted

namespace zelnor {
namespace callsnap {
namespace platform {

using scripted::call;
using scripted::phase;

void* add_first_chance_handler(first_chance_handler handler) noexcept
{
    // There is one slot, so a second registration replaces the first, and removal ignores the
    // handle it is given.
    scripted::the().handler = handler;
    return &scripted::the();
}

void remove_first_chance_handler(void*) noexcept { scripted::the().handler = nullptr; }

uintptr_t handled_exception_object() noexcept
{
    scripted::show(call::handled_exception_object, phase::before);
    scripted::shown const after{call::handled_exception_object};
    auto const& handled = scripted::the().handled;
    return handled.empty() ? 0 : handled.back();
}

uint32_t exceptions_in_flight() noexcept
{
    scripted::show(call::exceptions_in_flight, phase::before);
    scripted::shown const after{call::exceptions_in_flight};
    return scripted::the().in_flight;
}

bool throws_new_object(exception_record const& record) noexcept
{
    scripted::show(call::throws_new_object, phase::before);
    scripted::shown const after{call::throws_new_object};
    return (record.flags & scripted::new_object_flag) != 0;
}

uint32_t runtime_frames(exception_record const&) noexcept
{
    return 0;
}

void* process_heap() noexcept
{
    scripted::show(call::process_heap, phase::before);
    scripted::shown const after{call::process_heap};
    return &scripted::the().heap_tag;
}

void* heap_alloc(void*, uint32_t flags, size_t bytes) noexcept
{
    // A failed call returns before the guard exists: no after phase, no count in allocs. When the
    // probe refuses first, should_fail is not reached and a pending fail_next is not used up.
    if (scripted::show(call::heap_alloc, phase::before) || scripted::should_fail(scripted::heap_call::alloc))
        return nullptr;
    scripted::shown const after{call::heap_alloc};
    ++scripted::the().allocs;
    return scripted::take(bytes, (flags & heap_zero_memory) != 0);
}

void* heap_realloc(void*, uint32_t flags, void* block, size_t bytes) noexcept
{
    // On failure the old block stays live and unchanged, so the caller still owns it.
    if (scripted::show(call::heap_realloc, phase::before) || scripted::should_fail(scripted::heap_call::realloc))
        return nullptr;
    scripted::shown const after{call::heap_realloc};
    ++scripted::the().reallocs;
    size_t const old_bytes = scripted::block_bytes(block);
    if (old_bytes == 0 && !scripted::is_live(block))
        std::abort(); // resizing something that is not ours
    // Always move, so a caller that keeps the old address reads poison.
    void* const moved = scripted::take(bytes, false);
    // Growing 16 bytes to 24 copies 16; the last 8 are zeroed only if the flag asks, else they
    // keep the 0xcd fill. Shrinking 24 to 16 copies just 16.
    std::memcpy(moved, block, old_bytes < bytes ? old_bytes : bytes);
    if (bytes > old_bytes && (flags & heap_zero_memory) != 0)
        std::memset(static_cast<char*>(moved) + old_bytes, 0, bytes - old_bytes);
    // Must follow the copy, since it poisons the old block. It does not raise the frees counter,
    // which only heap_free does.
    scripted::give_back(block);
    return moved;
}

void heap_free(void*, uint32_t, void* block) noexcept
{
    scripted::show(call::heap_free, phase::before);
    scripted::shown const after{call::heap_free};
    if (block == nullptr)
        return;
    ++scripted::the().frees;
    scripted::give_back(block);
}

void run_at_thread_exit(void (*release)(void*), void* arg) noexcept
{
    scripted::show(call::run_at_thread_exit, phase::before);
    scripted::shown const after{call::run_at_thread_exit};
    scripted::the().exit_functions.emplace_back(release, arg);
}

} // namespace platform
} // namespace callsnap
} // namespace zelnor
