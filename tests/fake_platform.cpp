/*
 * Implements the platform functions over state that tests script and read through namespace fake.
 * Heap calls go to malloc, with the size of each live block kept in a map so that realloc and free
 * know how much to copy or overwrite. Threads share the map, counters and handler without a lock,
 * while handled exceptions and exit functions are kept per thread. Exit functions wait until
 * run_exit_functions is called.
 */
#include "fake_platform.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

namespace fake {

namespace {

std::map<void const*, size_t>& blocks()
{
    // Built on first use, so a heap call during another file's static initialisation still finds
    // the map.
    static std::map<void const*, size_t> live;
    return live;
}

heap_counts counts;
// Failures still owed, indexed by heap_call: after fail_next(alloc, 2), two allocations return
// null and the third succeeds.
int failing[2];
thread_local std::vector<uintptr_t> handled;
thread_local std::vector<std::pair<void (*)(void*), void*>> exit_functions;
zelnor::callsnap::platform::first_chance_handler handler;

bool should_fail(heap_call kind)
{
    int& left = failing[static_cast<int>(kind)];
    if (left == 0)
        return false;
    --left;
    return true;
}

} // namespace

heap_counts heap() { return counts; }

// A live block of zero bytes also gives 0.
size_t block_bytes(void const* block)
{
    auto const it = blocks().find(block);
    return it == blocks().end() ? 0 : it->second;
}

void fail_next(heap_call kind, int times) { failing[static_cast<int>(kind)] = times; }
void reset_failures() { failing[0] = failing[1] = 0; }

void begin_catch(uintptr_t object) { handled.push_back(object); }
void end_catch() { handled.pop_back(); }
void end_all_catches() { handled.clear(); }

int exit_registrations() { return static_cast<int>(exit_functions.size()); }

void run_exit_functions()
{
    // The list is emptied before the calls, so a function that registers another cannot invalidate
    // the loop; the new one waits for the next run.
    auto functions = std::move(exit_functions);
    exit_functions.clear();
    for (auto const& f : functions)
        f.first(f.second);
}

zelnor::callsnap::platform::first_chance_handler registered_handler() { return handler; }

} // namespace fake

namespace zelnor {
namespace callsnap {
namespace platform {

void* add_first_chance_handler(first_chance_handler h) noexcept
{
    fake::handler = h;
    return &fake::handler;
}

void remove_first_chance_handler(void*) noexcept { fake::handler = nullptr; }

uintptr_t handled_exception_object() noexcept
{
    return fake::handled.empty() ? 0 : fake::handled.back();
}

bool throws_new_object(exception_record const& record) noexcept
{
    return (record.flags & fake::new_object_flag) != 0;
}

void* process_heap() noexcept { return &fake::counts; }

void* heap_alloc(void*, uint32_t flags, size_t bytes) noexcept
{
    if (fake::should_fail(fake::heap_call::alloc))
        return nullptr;
    // malloc(0) may return null, which would look like a failure.
    void* const block = std::malloc(bytes == 0 ? 1 : bytes);
    if ((flags & heap_zero_memory) != 0)
        std::memset(block, 0, bytes);
    else
        std::memset(block, 0xcd, bytes); // fresh blocks are not zero
    fake::blocks()[block] = bytes;
    ++fake::counts.allocs;
    ++fake::counts.live_blocks;
    return block;
}

void* heap_realloc(void*, uint32_t flags, void* block, size_t bytes) noexcept
{
    // A scripted failure leaves the old block live and unchanged.
    if (fake::should_fail(fake::heap_call::realloc))
        return nullptr;
    // at() throws for an unknown block, and noexcept turns that into termination.
    size_t const old_bytes = fake::blocks().at(block);
    // Always move, so callers that keep the old address are caught.
    void* const moved = std::malloc(bytes == 0 ? 1 : bytes);
    std::memcpy(moved, block, old_bytes < bytes ? old_bytes : bytes);
    // Growing 16 bytes to 24 copies 16 and fills the last 8.
    if (bytes > old_bytes)
        std::memset(static_cast<char*>(moved) + old_bytes, (flags & heap_zero_memory) != 0 ? 0 : 0xcd, bytes - old_bytes);
    std::memset(block, 0xdd, old_bytes);
    std::free(block);
    fake::blocks().erase(block);
    fake::blocks()[moved] = bytes;
    ++fake::counts.reallocs;
    return moved;
}

void heap_free(void*, uint32_t, void* block) noexcept
{
    if (block == nullptr)
        return;
    size_t const bytes = fake::blocks().at(block);
    std::memset(block, 0xdd, bytes);
    std::free(block);
    fake::blocks().erase(block);
    ++fake::counts.frees;
    --fake::counts.live_blocks;
}

void run_at_thread_exit(void (*release)(void*), void* arg) noexcept
{
    fake::exit_functions.emplace_back(release, arg);
}

} // namespace platform
} // namespace callsnap
} // namespace zelnor
