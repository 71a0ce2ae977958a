/*
 * Builds the profile handed to the caller. merge_all_tables gives a private table, whose slots are
 * sorted through an array of pointers. A first pass demangles the names and adds up the bytes, and
 * a second copies everything into one block: header, sites, then each site's frames and name.
 * Nothing in the result points into the merged table, which is unmapped at the end. Both passes
 * must round and choose names alike, or the copies would overrun the block.
 */
#include "profile/snapshot.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include "profile/tables.h"

namespace zelnor {
namespace callsnap {
namespace profile {

namespace {

using demangle_function = char* (*)(char const*, char*, size_t*, int*);

// The program's own runtime demangles (either runtime has __cxa_demangle);
// this library links none. The answer is malloc's; null when it cannot.
char* demangled(demangle_function demangle, char const* mangled) noexcept
{
    // Null makes take_snapshot use the mangled name as it stands.
    if (demangle == nullptr || mangled[0] == '\0')
        return nullptr;
    int status = -1;
    char* const name = demangle(mangled, nullptr, nullptr, &status);
    if (status != 0) {
        free(name);
        return nullptr;
    }
    return name;
}

// Most thrown first; ties by trace, so that one process always gives the
// same order.
int by_count(void const* a, void const* b) noexcept
{
    // qsort passes pointers to the array's elements, which are themselves pointers to slots, hence
    // the double dereference.
    site_slot const& x = **static_cast<site_slot const* const*>(a);
    site_slot const& y = **static_cast<site_slot const* const*>(b);
    uint64_t const cx = x.count.load(std::memory_order_relaxed);
    uint64_t const cy = y.count.load(std::memory_order_relaxed);
    // Compared rather than subtracted: a 64-bit difference need not fit the int that qsort wants.
    // Counts of 5 and 3 give -1, which puts the 5 first.
    if (cx != cy)
        return cx > cy ? -1 : 1;
    if (x.frame_count != y.frame_count)
        return x.frame_count < y.frame_count ? -1 : 1;
    for (uint32_t i = 0; i < x.frame_count; ++i) {
        if (x.frames[i] != y.frames[i])
            return reinterpret_cast<uintptr_t>(x.frames[i]) < reinterpret_cast<uintptr_t>(y.frames[i]) ? -1 : 1;
    }
    return 0;
}

// Each part of the block starts at a multiple of a pointer's alignment, so frames can follow a
// name of any length: with 8-byte pointers, a name of 13 bytes takes up 16.
size_t aligned(size_t bytes) noexcept
{
    return (bytes + alignof(void*) - 1) / alignof(void*) * alignof(void*);
}

} // namespace

zelnor_callsnap_exception_profile* take_snapshot() noexcept
{
    uint64_t not_counted = 0;
    site_table* const merged = merge_all_tables(&not_counted);
    if (merged == nullptr)
        return nullptr;
    uint32_t const count = merged->used.load(std::memory_order_relaxed);
    // One element more than needed, because malloc(0) may return null, and a profile without
    // throws would then look like a failure.
    site_slot const** const order = static_cast<site_slot const**>(malloc((count + 1) * sizeof(site_slot const*)));
    // Zeroed, so that a name that was not demangled is null both for the choice of name and for
    // free.
    char** const names = static_cast<char**>(calloc(count + 1, sizeof(char*)));
    zelnor_callsnap_exception_profile* out = nullptr;
    if (order != nullptr && names != nullptr) {
        for (uint32_t i = 0; i < count; ++i)
            order[i] = &merged->slots[i];
        qsort(order, count, sizeof order[0], by_count);
        // Looked up once for all sites; null when no loaded runtime offers it, and then every name
        // stays mangled.
        demangle_function const demangle = reinterpret_cast<demangle_function>(dlsym(RTLD_DEFAULT, "__cxa_demangle"));
        // The sum follows the order of the copying below: header, site array, then frames and name
        // for each site.
        size_t bytes = aligned(sizeof(zelnor_callsnap_exception_profile))
            + aligned(count * sizeof(zelnor_callsnap_throw_site));
        for (uint32_t i = 0; i < count; ++i) {
            names[i] = demangled(demangle, order[i]->type_name);
            bytes += aligned(order[i]->frame_count * sizeof(void const*));
            bytes += aligned(strlen(names[i] != nullptr ? names[i] : order[i]->type_name) + 1);
        }
        out = static_cast<zelnor_callsnap_exception_profile*>(malloc(bytes));
        if (out != nullptr) {
            char* cursor = reinterpret_cast<char*>(out) + aligned(sizeof *out);
            zelnor_callsnap_throw_site* const sites = reinterpret_cast<zelnor_callsnap_throw_site*>(cursor);
            cursor += aligned(count * sizeof(zelnor_callsnap_throw_site));
            // Starts from the throws without a site, so the total is those plus the sum of all
            // site counts: 3 not counted and sites of 5 and 2 give 10.
            uint64_t total = not_counted;
            for (uint32_t i = 0; i < count; ++i) {
                site_slot const& slot = *order[i];
                zelnor_callsnap_throw_site& site = sites[i];
                site.count = slot.count.load(std::memory_order_relaxed);
                total += site.count;
                // `cursor` is at the next free byte of the block and moves on by the same rounded
                // sizes that were added up above.
                void const** const frames = reinterpret_cast<void const**>(cursor);
                memcpy(frames, slot.frames, slot.frame_count * sizeof(void const*));
                site.frames = frames;
                site.frame_count = slot.frame_count;
                cursor += aligned(slot.frame_count * sizeof(void const*));
                char const* const name = names[i] != nullptr ? names[i] : slot.type_name;
                size_t const length = strlen(name);
                memcpy(cursor, name, length + 1);
                site.type_name = cursor;
                cursor += aligned(length + 1);
                site.trace_cut = slot.cut ? 1 : 0;
                site.caught_at = reinterpret_cast<void const*>(slot.caught_at.load(std::memory_order_relaxed));
                site.caught_elsewhere = slot.caught_elsewhere.load(std::memory_order_relaxed) ? 1 : 0;
            }
            out->total_throws = total;
            out->not_counted = not_counted;
            out->site_count = count;
            out->sites = sites;
        }
    }
    // Reached on failure too, when either array may be null; `out` is then still null and is what
    // the caller gets.
    for (uint32_t i = 0; names != nullptr && i < count; ++i)
        free(names[i]);
    free(names);
    free(order);
    // Only now, since `order` and the undemangled names point into this table until the copying is
    // done.
    unmap_site_table(merged);
    return out;
}

} // namespace profile
} // namespace callsnap
} // namespace zelnor
