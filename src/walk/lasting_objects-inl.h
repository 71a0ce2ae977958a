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
// loaded, though: the program and every library it needs (glibc never
// unloads what it loaded at startup: the libraries named by the program's
// DT_NEEDED entries, theirs, and so on), the dynamic loader, the vDSO, the
// C library and the walker (its only dependency is the C library). Their
// address ranges are noted once, when the walker loads; so are those of
// objects already loaded then and marked never to be unloaded (linked with
// -z nodelete, as the origin library and the exception profile are, which
// often come preloaded and so are no program's DT_NEEDED). Recipes of every
// other object (a plugin, or a library loaded with dlopen that may be
// unloaded) are read again at each visit.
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

// Programs with more libraries keep the recipes of the first ones only.
constexpr unsigned most_lasting_objects = 256;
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

void this_walker_function() {}

// The address range of the object holding `address`, or an empty one. A
// program may interpose dl_iterate_phdr with a function of its own that does
// not work yet while libraries load; _dl_find_object is the loader's own.
address_range range_of(uintptr_t address)
{
    if (address == 0)
        return {0, 0};
#ifdef DLFO_STRUCT_HAS_EH_DBASE
    dl_find_object found;
    if (_dl_find_object(reinterpret_cast<void*>(address), &found) != 0)
        return {0, 0};
    return {reinterpret_cast<uintptr_t>(found.dlfo_map_start), reinterpret_cast<uintptr_t>(found.dlfo_map_end)};
#else
    struct search {
        uintptr_t address;
        address_range range;
    } s = {address, {0, 0}};
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            search& s = *static_cast<search*>(data);
            address_range range = {UINTPTR_MAX, 0};
            for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
                ElfW(Phdr) const& segment = info->dlpi_phdr[i];
                if (segment.p_type != PT_LOAD)
                    continue;
                uintptr_t const begin = info->dlpi_addr + segment.p_vaddr;
                range.begin = begin < range.begin ? begin : range.begin;
                range.end = begin + segment.p_memsz > range.end ? begin + segment.p_memsz : range.end;
            }
            if (!in_range(range, s.address))
                return 0;
            s.range = range;
            return 1;
        },
        &s);
    return s.range;
#endif
}

void note_lasting(uintptr_t anchor)
{
    if (in_lasting_object(anchor))
        return;
    address_range const range = range_of(anchor);
    unsigned const count = lasting_count.load(std::memory_order_relaxed);
    if (range.begin < range.end && count < most_lasting_objects) {
        lasting_ranges[count] = range;
        lasting_count.store(count + 1, std::memory_order_release);
    }
}

// --- The libraries the program needs -------------------------------------------

// What the dynamic section of a loaded object names.
struct object_names {
    char const* soname; // or null
    ElfW(Dyn) const* dynamic;
    char const* strings;
};

object_names names_of(link_map const* object)
{
    object_names names = {nullptr, object->l_ld, nullptr};
    if (names.dynamic == nullptr)
        return names;
    uintptr_t strings = 0;
    uintptr_t soname = UINTPTR_MAX;
    for (ElfW(Dyn) const* d = names.dynamic; d->d_tag != DT_NULL; ++d) {
        if (d->d_tag == DT_STRTAB)
            strings = d->d_un.d_ptr;
        else if (d->d_tag == DT_SONAME)
            soname = d->d_un.d_val;
    }
    if (strings == 0)
        return names;
    // The loader relocates the dynamic section in place, but where it is
    // read-only (the vDSO's): there the address is still the object's own.
    if (strings < object->l_addr)
        strings += object->l_addr;
    names.strings = reinterpret_cast<char const*>(strings);
    if (soname != UINTPTR_MAX)
        names.soname = names.strings + soname;
    return names;
}

char const* base_name(char const* path)
{
    char const* base = path;
    for (char const* c = path; *c != '\0'; ++c)
        if (*c == '/')
            base = c + 1;
    return base;
}

bool same_name(char const* a, char const* b)
{
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

// Whether `object` is the one the loader gave for the DT_NEEDED entry `name`:
// its soname, else the file it was loaded from.
bool answers_needed(link_map const* object, char const* name)
{
    object_names const names = names_of(object);
    if (names.soname != nullptr)
        return same_name(names.soname, name);
    return object->l_name != nullptr && same_name(base_name(object->l_name), base_name(name));
}

constexpr unsigned most_objects_looked_at = most_lasting_objects;

// Whether the object says the loader must never unload it (DF_1_NODELETE).
bool never_unloaded(link_map const* object)
{
    for (ElfW(Dyn) const* d = object->l_ld; d != nullptr && d->d_tag != DT_NULL; ++d)
        if (d->d_tag == DT_FLAGS_1)
            return (d->d_un.d_val & DF_1_NODELETE) != 0;
    return false;
}

// Notes the program and the libraries it needs, its DT_NEEDED entries' and
// theirs, found among the loaded objects from the program's link map on.
// Those loaded at startup come first in that list: where two objects answer
// a name, the first is the one that was needed.
void note_needed_libraries()
{
    link_map const* const first = _r_debug.r_map;
    if (first == nullptr)
        return;
    link_map const* objects[most_objects_looked_at];
    bool needed[most_objects_looked_at] = {};
    unsigned count = 0;
    for (link_map const* m = first; m != nullptr && count < most_objects_looked_at; m = m->l_next)
        objects[count++] = m;
    needed[0] = true; // the program
    // Each pass takes the names of the objects found so far; a chain of
    // dependencies is found within as many passes as it has links.
    for (bool found_more = true; found_more;) {
        found_more = false;
        for (unsigned i = 0; i < count; ++i) {
            if (!needed[i])
                continue;
            object_names const names = names_of(objects[i]);
            if (names.strings == nullptr)
                continue;
            for (ElfW(Dyn) const* d = names.dynamic; d->d_tag != DT_NULL; ++d) {
                if (d->d_tag != DT_NEEDED)
                    continue;
                char const* const name = names.strings + d->d_un.d_val;
                for (unsigned j = 0; j < count; ++j)
                    if (answers_needed(objects[j], name)) {
                        found_more = found_more || !needed[j];
                        needed[j] = true;
                        break;
                    }
            }
        }
    }
    for (unsigned i = 0; i < count; ++i)
        if ((needed[i] || never_unloaded(objects[i])) && objects[i]->l_ld != nullptr)
            note_lasting(reinterpret_cast<uintptr_t>(objects[i]->l_ld));
}

// The program and what it needs, the loader, the vDSO, the C library and
// the walker. Where a program interposes getauxval, its anchor lies in the
// program: the C library is then found as a library the program needs.
__attribute__((constructor)) void note_lasting_objects()
{
    note_lasting(static_cast<uintptr_t>(getauxval(AT_ENTRY)));
    note_lasting(static_cast<uintptr_t>(getauxval(AT_BASE)));
    note_lasting(static_cast<uintptr_t>(getauxval(AT_SYSINFO_EHDR)));
    note_lasting(reinterpret_cast<uintptr_t>(&getauxval));
    note_lasting(reinterpret_cast<uintptr_t>(&this_walker_function));
    note_needed_libraries();
}

} // namespace
} // namespace detail
} // namespace callsnap
} // namespace zelnor

#endif
