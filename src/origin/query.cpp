// The exports: answers read from the record of a live exception.
#include "origin/hooks.h"
#include "origin/record_table.h"
#include "zelnor/callsnap/origin.h"

namespace origin = zelnor::callsnap::origin;

extern "C" {

// The answer points at the record's own array, which release_record frees along with the record,
// so it may be read only while the exception is alive. An origin of no frames starts with its
// terminator and is answered as null, just like an object without a record.
void const* const* zelnor_callsnap_origin_of_object(void const* object) noexcept
{
    origin::origin_record const* const record =
        origin::find_record(origin::process_records, reinterpret_cast<uintptr_t>(object));
    return record != nullptr && record->frames != nullptr && record->frames[0] != nullptr ? record->frames : nullptr;
}

void const* zelnor_callsnap_origin_current_object(void) noexcept
{
    return origin::handled_object();
}

void const* const* zelnor_callsnap_origin_of_current_exception(void) noexcept
{
    // With nothing being handled the object is null, which find_record turns away, so the answer
    // is null too.
    return zelnor_callsnap_origin_of_object(origin::handled_object());
}

size_t zelnor_callsnap_origin_hop_count(void const* object) noexcept
{
    origin::origin_record const* const record =
        origin::find_record(origin::process_records, reinterpret_cast<uintptr_t>(object));
    // Rethrows past the kept slots count too: after ten, this answers 10, while
    // zelnor_callsnap_origin_hop has nothing for indexes 8 and 9.
    return record != nullptr ? record->hop_count.load(std::memory_order_relaxed) : 0;
}

void const* const* zelnor_callsnap_origin_hop(void const* object, size_t index, unsigned long long* thread) noexcept
{
    origin::origin_record const* const record =
        origin::find_record(origin::process_records, reinterpret_cast<uintptr_t>(object));
    origin::hop_record const* const hop = record != nullptr ? origin::published_hop(*record, index) : nullptr;
    if (hop == nullptr)
        return nullptr;
    // Written only when a hop is found; otherwise the caller's variable keeps its value.
    if (thread != nullptr)
        *thread = hop->thread;
    return hop->frames;
}

void zelnor_callsnap_origin_counts(size_t* live, size_t* unrecorded) noexcept
{
    // Either pointer may be null, which also spares the walk over all buckets when the live count
    // is not wanted.
    if (live != nullptr)
        *live = origin::live_records(origin::process_records);
    if (unrecorded != nullptr)
        *unrecorded = origin::process_records.unrecorded.load(std::memory_order_relaxed);
}

} // extern "C"
