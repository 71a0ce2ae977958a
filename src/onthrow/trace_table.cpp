#include "onthrow/trace_table.h"

#include "platform/platform.h"
#include "zelnor/callsnap/onthrow.h"

namespace zelnor {
namespace callsnap {
namespace onthrow {

namespace {
// Constant-initialised: every thread's copy starts from this image, with no
// code run, including threads that existed before the library was loaded.
thread_local throw_trace_table throw_traces = {1, 0, nullptr, false, false};
} // namespace

throw_trace_table& this_thread_table() noexcept
{
    return throw_traces;
}

uint32_t current_exception_index() noexcept
{
    throw_trace_table const& table = throw_traces;
    uintptr_t const key = platform::handled_exception_object();
    if (key == 0 || key == retired_object)
        return table.count;
    for (uint32_t i = table.count; i-- > 0;) {
        if (table.entries[i].object == key)
            return i;
    }
    return table.count;
}

void release_throw_trace_table(void* table_address) noexcept
{
    throw_trace_table& table = *static_cast<throw_trace_table*>(table_address);
    // A throw nested in the release (from a signal handler) must find the
    // table busy, not half freed.
    table_update const update(table);
    void* const heap = platform::process_heap();
    for (uint32_t i = 0; i < table.count; ++i)
        platform::heap_free(heap, 0, table.entries[i].buffer);
    platform::heap_free(heap, 0, table.entries);
    // A throw later in this thread's exit must find nothing to touch.
    table.count = 0;
    table.entries = nullptr;
    table.released = true;
}

} // namespace onthrow
} // namespace callsnap
} // namespace zelnor

using zelnor::callsnap::onthrow::current_exception_index;
using zelnor::callsnap::onthrow::throw_traces;

extern "C" void const* const* zelnor_callsnap_impl_current_exception_callsnap() noexcept
{
    // Asked from a catch clause nested in an update of this table (a signal
    // handler's): the entries may be half written or already freed.
    if (throw_traces.busy)
        return nullptr;
    // A throw from a signal handler that interrupts the lookup would cut or
    // move the entries under it: the table is busy meanwhile, so that throw
    // is not recorded.
    zelnor::callsnap::onthrow::table_update const reading(throw_traces);
    uint32_t const i = current_exception_index();
    if (i >= throw_traces.count)
        return nullptr;
    return static_cast<void const* const*>(throw_traces.entries[i].buffer);
}

extern "C" unsigned char* zelnor_callsnap_impl_ref_capture_callsnaps_at_throw() noexcept
{
    return &throw_traces.capture;
}

void zelnor::callsnap::impl::assert_no_pending_traces() noexcept {}
