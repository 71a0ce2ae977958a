/*
 * Helpers for the Windows checks: throwing and raising on demand, reading traces, counting heap
 * blocks, patching an import and running a thread step by step. A trace is an array of addresses
 * ended by a null, and the functions that take one rely on that end. A scripted thread passes
 * through start, then advance once for each step, then finish, which runs the steps still left.
 * Its two events hand control back and forth, so the step index is touched by one side at a time.
 */
#include "support.h"

#include "check.h"

TEST_NOINLINE void throw_boom(int id)
{
    throw boom{id};
}

size_t trace_length(trace frames)
{
    size_t n = 0;
    while (frames[n] != nullptr)
        ++n;
    return n;
}

bool function_contains(void const* function, void const* address)
{
#if defined(_M_X64)
    // The unwind tables know every function's extent.
    DWORD64 image_base = 0;
    // Yields null for an address outside the table, such as one in a leaf function without unwind
    // data, and the answer is then false.
    RUNTIME_FUNCTION const* const entry =
        RtlLookupFunctionEntry(reinterpret_cast<DWORD64>(address), &image_base, nullptr);
    return entry != nullptr && image_base + entry->BeginAddress == reinterpret_cast<DWORD64>(function);
#else
    // x86 images carry no function table: accept the first bytes of the
    // function, which covers the small functions these checks look for.
    uintptr_t const start = reinterpret_cast<uintptr_t>(function);
    uintptr_t const at = reinterpret_cast<uintptr_t>(address);
    // The start itself is refused, since a return address follows a call. With a start of 0x1000,
    // 0x1001 to 0x11ff pass and 0x1200 does not.
    return at > start && at - start < 0x200;
#endif
}

bool trace_contains(trace frames, void const* function)
{
    for (size_t i = 0; frames[i] != nullptr; ++i) {
        if (function_contains(function, frames[i]))
            return true;
    }
    return false;
}

long heap_busy_blocks()
{
    HANDLE const heap = GetProcessHeap();
    long busy = 0;
    // Other threads can't allocate or free during the walk, so the count is of one moment.
    HeapLock(heap);
    PROCESS_HEAP_ENTRY entry;
    // A null lpData makes HeapWalk begin at the first entry.
    entry.lpData = nullptr;
    while (HeapWalk(heap, &entry)) {
        if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0)
            ++busy;
    }
    HeapUnlock(heap);
    return busy;
}

namespace {

// Throws again from inside the catch clause, so the earlier exceptions are still alive when the
// innermost level asks for the record. A depth of 3 throws with ids 0, 1 and 2 and queries at 2; a
// depth of 1 or less still throws once.
void nest(onthrow_api const& api, int level, int depth, bool& recorded)
{
    try {
        throw_boom(level);
    } catch (boom const&) {
        if (level + 1 < depth)
            nest(api, level + 1, depth, recorded);
        else
            recorded = api.query() != nullptr;
    }
}

DWORD WINAPI run_script(void* arg)
{
    scripted_thread& t = *static_cast<scripted_thread*>(arg);
    for (;;) {
        if (WaitForSingleObject(t.resume, INFINITE) != WAIT_OBJECT_0)
            return 1;
        // A resume after the last step ends the thread with 0, which finish looks for.
        if (t.next == t.step_count)
            return 0;
        t.steps[t.next](t.arg);
        // Must come before parked is set: the controlling thread reads the index as soon as it
        // wakes.
        ++t.next;
        SetEvent(t.parked);
    }
}

constexpr DWORD thread_patience_ms = 20000;

} // namespace

bool nested_throws(onthrow_api const& api, int depth)
{
    bool recorded = false;
    nest(api, 0, depth, recorded);
    return recorded;
}

bool start(scripted_thread& t)
{
    t.next = 0;
    // Both events reset themselves, so one signal releases one wait, and a signal set before the
    // wait begins is kept.
    t.resume = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    t.parked = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    t.thread = CreateThread(nullptr, 0, run_script, &t, 0, nullptr);
    return t.resume != nullptr && t.parked != nullptr && t.thread != nullptr;
}

bool advance(scripted_thread& t)
{
    SetEvent(t.resume);
    return WaitForSingleObject(t.parked, thread_patience_ms) == WAIT_OBJECT_0;
}

bool finish(scripted_thread& t)
{
    while (t.next < t.step_count) {
        if (!advance(t))
            return false;
    }
    SetEvent(t.resume);
    bool ended = WaitForSingleObject(t.thread, thread_patience_ms) == WAIT_OBJECT_0;
    DWORD code = 1;
    ended = ended && GetExitCodeThread(t.thread, &code) && code == 0;
    CloseHandle(t.thread);
    CloseHandle(t.resume);
    CloseHandle(t.parked);
    return ended;
}

// False means that some handler resumed execution and RaiseException returned. Other codes pass on
// to outer handlers.
bool raise_caught(DWORD code, DWORD count, ULONG_PTR const* arguments)
{
    __try {
        RaiseException(code, 0, count, arguments);
    } __except (_exception_code() == code ? EXCEPTION_EXECUTE_HANDLER : EXCEPTION_CONTINUE_SEARCH) {
        return true;
    }
    return false;
}

namespace {
// Kept out of line so that the fault happens in a function called from the __try block; Clang does
// not reliably catch one raised in the block's own function.
TEST_NOINLINE void store_one(int* volatile* target)
{
    **target = 1;
}
} // namespace

bool access_violation_caught()
{
    int* volatile nowhere = nullptr;
    __try {
        store_one(&nowhere);
    } __except (_exception_code() == EXCEPTION_ACCESS_VIOLATION ? EXCEPTION_EXECUTE_HANDLER
                                                                  : EXCEPTION_CONTINUE_SEARCH) {
        return true;
    }
    return false;
}

bool running_on_wine()
{
    HMODULE const ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Returns the slot's former address, which can be passed back in to undo the swap, or null if the
// import isn't found or its page can't be made writable.
void* swap_import(HMODULE module, char const* dll, char const* function, void* replacement)
{
    auto* const base = reinterpret_cast<unsigned char*>(module);
    auto const* const dos = reinterpret_cast<IMAGE_DOS_HEADER const*>(base);
    auto const* const nt = reinterpret_cast<IMAGE_NT_HEADERS const*>(base + dos->e_lfanew);
    IMAGE_DATA_DIRECTORY const& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    auto const* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR const*>(base + imports.VirtualAddress);
    for (; imports.Size != 0 && d->Name != 0; ++d) {
        if (lstrcmpiA(reinterpret_cast<char const*>(base + d->Name), dll) != 0)
            continue;
        // Two parallel arrays: the first keeps the imported names, the second holds the addresses
        // that the loader filled in.
        auto const* names = reinterpret_cast<IMAGE_THUNK_DATA const*>(base + d->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            // An import by ordinal has no name to compare.
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal))
                continue;
            auto const* const by_name = reinterpret_cast<IMAGE_IMPORT_BY_NAME const*>(base + names->u1.AddressOfData);
            if (lstrcmpA(reinterpret_cast<char const*>(by_name->Name), function) != 0)
                continue;
            DWORD protection = 0;
            if (!VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &protection))
                return nullptr;
            void* const previous = reinterpret_cast<void*>(slots->u1.Function);
            slots->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
            VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, protection, &protection);
            return previous;
        }
    }
    return nullptr;
}

bool on_this_stack(void const* address)
{
    char const here = 0;
    auto const at = reinterpret_cast<uintptr_t>(address);
    auto const base = reinterpret_cast<uintptr_t>(reinterpret_cast<NT_TIB const*>(NtCurrentTeb())->StackBase);
    // The stack grows down, so callers' frames lie between this function's local and the base.
    return at > reinterpret_cast<uintptr_t>(&here) && at < base;
}

void print_trace(trace frames)
{
    for (size_t i = 0; frames[i] != nullptr; ++i) {
        out_text("  ");
        out_hex(reinterpret_cast<uintptr_t>(frames[i]));
        out_text("\n");
    }
}
