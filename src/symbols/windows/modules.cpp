/*
 * Keeps DbgHelp's modules in step with those loaded in the process. A loader callback counts
 * changes; sync_modules lists the modules again when that count has moved, tells DbgHelp of the
 * differences only, and makes the new list the table. module_at searches that table and depends on
 * its order by base. The table owns its entries and their paths, so a module_entry pointer must
 * not be used after a later sync_modules replaces them.
 */
#include "symbols/windows/modules.h"

#include <string.h>

#include "symbols/windows/dbghelp.h"

namespace zelnor {
namespace callsnap {
namespace symbols {

namespace {

// LdrRegisterDllNotification is documented without a header: its shapes,
// reached through GetProcAddress.
using dll_notification = void(CALLBACK*)(ULONG reason, void const* data, void* context);
using register_notification = LONG(NTAPI*)(ULONG flags, dll_notification callback, void* context, void** cookie);

LONG volatile changes = 0;
// While false, the count proves nothing, and sync_modules lists the modules on every call.
bool notified = false;

// Runs inside the loader, in the middle of a load or unload, so it does no more than count; both
// kinds of change count alike.
void CALLBACK count_change(ULONG, void const*, void*)
{
    InterlockedIncrement(&changes);
}

struct listing {
    module_entry* entries;
    size_t count;
    size_t capacity;
    bool failed;
};

wchar_t* copy_path(wchar_t const* path)
{
    size_t const length = wcslen(path);
    auto* const copy = static_cast<wchar_t*>(HeapAlloc(GetProcessHeap(), 0, (length + 1) * sizeof(wchar_t)));
    if (copy != nullptr)
        memcpy(copy, path, (length + 1) * sizeof(wchar_t));
    return copy;
}

BOOL CALLBACK list_module(PCWSTR path, DWORD64 base, ULONG size, PVOID context)
{
    auto& l = *static_cast<listing*>(context);
    if (l.count == l.capacity) {
        size_t const capacity = l.capacity == 0 ? 64 : l.capacity * 2;
        void* const grown = l.entries == nullptr
            ? HeapAlloc(GetProcessHeap(), 0, capacity * sizeof(module_entry))
            : HeapReAlloc(GetProcessHeap(), 0, l.entries, capacity * sizeof(module_entry));
        // A failed HeapReAlloc leaves the old block in place, still held by l.entries, so
        // sync_modules can free what was listed.
        if (grown == nullptr) {
            l.failed = true;
            return FALSE;
        }
        l.entries = static_cast<module_entry*>(grown);
        l.capacity = capacity;
    }
    // DbgHelp may name the module without its folder: the loader knows the
    // file, which is where the PDB search starts.
    wchar_t file[MAX_PATH * 2];
    DWORD const length = GetModuleFileNameW(reinterpret_cast<HMODULE>(base), file, MAX_PATH * 2);
    // A length of 0 is a failure, and one equal to the buffer's size means the path was cut; both
    // fall back to the path DbgHelp gave.
    wchar_t* const copy = copy_path(length > 0 && length < MAX_PATH * 2 ? file : path);
    if (copy == nullptr) {
        l.failed = true;
        return FALSE;
    }
    // Counted only once its path exists, so free_entries meets no half-made entry.
    l.entries[l.count++] = module_entry{base, size, copy};
    return TRUE;
}

void free_entries(module_entry* entries, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        HeapFree(GetProcessHeap(), 0, entries[i].path);
    if (entries != nullptr)
        HeapFree(GetProcessHeap(), 0, entries);
}

void sort_by_base(module_entry* entries, size_t count)
{
    for (size_t i = 1; i < count; ++i) {
        module_entry const e = entries[i];
        size_t j = i;
        for (; j > 0 && entries[j - 1].base > e.base; --j)
            entries[j] = entries[j - 1];
        entries[j] = e;
    }
}

// Size and path count too: another file loaded at a base used before must be unloaded and loaded
// anew in DbgHelp.
bool same(module_entry const& a, module_entry const& b)
{
    return a.base == b.base && a.size == b.size && wcscmp(a.path, b.path) == 0;
}

bool contains(module_entry const* entries, size_t count, module_entry const& e)
{
    for (size_t i = 0; i < count; ++i)
        if (same(entries[i], e))
            return true;
    return false;
}

} // namespace

void watch_modules()
{
    HMODULE const ntdll = GetModuleHandleW(L"ntdll.dll");
    auto const register_it = ntdll == nullptr ? nullptr
        : reinterpret_cast<register_notification>(
              reinterpret_cast<void*>(GetProcAddress(ntdll, "LdrRegisterDllNotification")));
    void* cookie = nullptr;
    notified = register_it != nullptr && register_it(0, count_change, nullptr, &cookie) >= 0;
}

bool sync_modules(module_table& table, HANDLE process)
{
    // Read before listing: a module that comes or goes meanwhile moves the count past `now`, and
    // the next call lists again. Read afterwards, such a change could be missed.
    LONG const now = changes;
    if (table.listed && notified && now == table.seen)
        return false;
    listing l = {nullptr, 0, 0, false};
    if (!EnumerateLoadedModulesW64(process, list_module, &l) || l.failed) {
        free_entries(l.entries, l.count);
        return false; // compared again on the next call
    }
    sort_by_base(l.entries, l.count);
    bool changed = false;
    // Unloads go first, since a new module may sit at the base of one that is gone, and unloading
    // by base afterwards would drop the new one.
    for (size_t i = 0; i < table.count; ++i) {
        if (!contains(l.entries, l.count, table.entries[i])) {
            SymUnloadModule64(process, table.entries[i].base);
            changed = true;
        }
    }
    for (size_t i = 0; i < l.count; ++i) {
        if (!contains(table.entries, table.count, l.entries[i])) {
            SymLoadModuleExW(process, nullptr, l.entries[i].path, nullptr, l.entries[i].base, l.entries[i].size,
                             nullptr, 0);
            changed = true;
        }
    }
    // The old entries and paths are freed only now, as both comparisons above read them.
    free_entries(table.entries, table.count);
    table.entries = l.entries;
    table.count = l.count;
    table.seen = now;
    table.listed = true;
    return changed;
}

module_entry const* module_at(module_table const& table, DWORD64 address)
{
    size_t low = 0;
    size_t high = table.count;
    while (low < high) {
        size_t const mid = (low + high) / 2;
        if (table.entries[mid].base <= address)
            low = mid + 1;
        else
            high = mid;
    }
    // `low` is now the number of bases at or below the address. With bases 0x1000 and 0x5000,
    // address 0x5200 gives 2 and so the second entry; 0x4000 gives 1, and is refused below if the
    // first module is only 0x2000 long.
    if (low == 0)
        return nullptr;
    module_entry const& e = table.entries[low - 1];
    return address - e.base < e.size ? &e : nullptr;
}

} // namespace symbols
} // namespace callsnap
} // namespace zelnor
