// Which return addresses lie in objects that stay mapped as long as the
// walker does: only their recipes may be cached (recipe_cache-inl.h).
//
// A recipe kept by return address is right only while the object it was
// read from stays mapped: once it is unloaded, another object with other
// frame data can be mapped at the same addresses. glibc tells of unloads
// only under the loader's lock, and nothing about an object found without
// that lock tells one load from the next (a new link map often reuses the
// freed one's memory), so a cached recipe could not be checked for less than
// reading it again. Some objects are never unmapped while the walker is
// loaded, though: the program itself, the dynamic loader, the vDSO, the C
// library and the walker (its only dependency is the C library). Their
// address ranges are noted once, when the walker loads; recipes of every
// other object are read again at each visit.
//
// The table is written by the walker's constructor, before any walk of
// another thread can see the walker, and read without a lock afterwards.
#ifndef ZELNOR_CALLSNAP_WALK_LASTING_OBJECTS_INL_H
#define ZELNOR_CALLSNAP_WALK_LASTING_OBJECTS_INL_H

#include <link.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/auxv.h>

#include <atomic>

namespace zelnor {
namespace callsnap {
namespace detail {
namespace {

struct address_range {
    uintptr_t begin;
    uintptr_t end;
};

constexpr unsigned most_lasting_objects = 8;
address_range lasting_ranges[most_lasting_objects];
std::atomic<unsigned> lasting_count{0};

bool in_range(address_range const& range, uintptr_t address)
{
    return address >= range.begin && address < range.end;
}

// Whether the object holding `address` stays mapped while the walker does.
// Before the walker's constructor ran, none does.
bool in_lasting_object(uintptr_t address)
{
    unsigned const count = lasting_count.load(std::memory_order_acquire);
    for (unsigned i = 0; i < count; ++i)
        if (in_range(lasting_ranges[i], address))
            return true;
    return false;
}

// Addresses inside the objects that last: what the auxiliary vector gives,
// one function of the C library and one of the walker.
struct lasting_anchors {
    uintptr_t address[5];
};

void this_walker_function() {}

int note_if_lasting(dl_phdr_info* info, size_t, void* data)
{
    lasting_anchors const& anchors = *static_cast<lasting_anchors const*>(data);
    address_range range = {UINTPTR_MAX, 0};
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        ElfW(Phdr) const& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD)
            continue;
        uintptr_t const begin = info->dlpi_addr + segment.p_vaddr;
        range.begin = begin < range.begin ? begin : range.begin;
        range.end = begin + segment.p_memsz > range.end ? begin + segment.p_memsz : range.end;
    }
    if (range.begin >= range.end)
        return 0;
    // The program comes first, named "".
    bool lasting = info->dlpi_name == nullptr || info->dlpi_name[0] == '\0';
    for (uintptr_t const anchor : anchors.address)
        lasting = lasting || (anchor != 0 && in_range(range, anchor));
    unsigned const count = lasting_count.load(std::memory_order_relaxed);
    if (lasting && count < most_lasting_objects) {
        lasting_ranges[count] = range;
        lasting_count.store(count + 1, std::memory_order_release);
    }
    return 0;
}

__attribute__((constructor)) void note_lasting_objects()
{
    lasting_anchors anchors = {{
        static_cast<uintptr_t>(getauxval(AT_ENTRY)),
        static_cast<uintptr_t>(getauxval(AT_BASE)),
        static_cast<uintptr_t>(getauxval(AT_SYSINFO_EHDR)),
        reinterpret_cast<uintptr_t>(&dl_iterate_phdr),
        reinterpret_cast<uintptr_t>(&this_walker_function),
    }};
    dl_iterate_phdr(note_if_lasting, &anchors);
}

} // namespace
} // namespace detail
} // namespace callsnap
} // namespace zelnor

#endif
