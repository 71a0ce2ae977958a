/*
 * Walks a throw trace table from its array to each slot's frame buffer and returns the first
 * broken rule as text, or an empty string if none is. Liveness and size are checked before the
 * reads that rely on them, so the order matters.
 */
#include "table_check.h"

#include <set>

#include "scripted_platform.h"

namespace onthrow = zelnor::callsnap::onthrow;

std::string table_fault(onthrow::throw_trace_table const& table)
{
    using onthrow::throw_trace_entry;
    if (table.busy)
        return "left busy";
    if (table.entries == nullptr) {
        if (table.count != 0)
            return "count " + std::to_string(table.count) + " without an array";
        if (scripted::live_blocks() != 0)
            return "no array but " + std::to_string(scripted::live_blocks()) + " live blocks";
        return "";
    }
    if (!scripted::is_live(table.entries))
        return "array is not a live block";
    size_t const slots = scripted::block_bytes(table.entries) / sizeof(throw_trace_entry);
    if (slots < table.count)
        return "array of " + std::to_string(slots) + " slots for count " + std::to_string(table.count);
    std::set<void const*> owned{table.entries};
    // Runs over the whole capacity, not just count, so a buffer left behind in an unused slot is
    // found too.
    for (size_t i = 0; i < slots; ++i) {
        throw_trace_entry const& entry = table.entries[i];
        std::string const where = "slot " + std::to_string(i) + " of count " + std::to_string(table.count);
        if (i >= table.count) {
            if (entry.buffer != nullptr)
                return where + ": buffer beyond count";
            continue;
        }
        if (entry.object == 0)
            return where + ": null object";
        // Parents sit at lower indexes, so a parent chain cannot loop: slot 2 may name 0 or 1, and
        // slot 0 only no_entry.
        if (entry.parent != onthrow::no_entry && entry.parent >= i)
            return where + ": parent " + std::to_string(entry.parent) + " not below its child";
        if (entry.buffer == nullptr)
            continue;
        if (scripted::block_bytes(entry.buffer) != onthrow::frame_buffer_bytes)
            return where + ": buffer is not a live frame buffer";
        if (!owned.insert(entry.buffer).second)
            return where + ": buffer shared with another slot";
        void const* const* frames = static_cast<void const* const*>(entry.buffer);
        size_t const frame_slots = onthrow::frame_buffer_bytes / sizeof(void const*);
        size_t n = 0;
        // The bound comes first, so a full buffer without a null ends the scan at its last slot.
        while (n < frame_slots && frames[n] != nullptr)
            ++n;
        if (n == frame_slots)
            return where + ": frame buffer has no terminator";
    }
    // The set holds the array plus each distinct buffer: two buffers require exactly three live
    // blocks, and a fourth is a leak.
    if (scripted::live_blocks() != owned.size())
        return std::to_string(scripted::live_blocks()) + " live blocks, the table owns " + std::to_string(owned.size());
    return "";
}
