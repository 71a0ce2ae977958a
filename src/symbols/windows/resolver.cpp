// DbgHelp keeps its own list of modules: a DLL loaded after SymInitialize
// is unknown to it until loaded with SymLoadModuleEx. The loader's DLL
// notifications bump a counter, so a call finds in one read whether the
// module list must be compared again.
#include "symbols/windows/resolver.h"

#include <string.h>

#include "symbols/windows/dbghelp.h"
#include "symbols/windows/export_names.h"
#include "symbols/windows/modules.h"

namespace zelnor {
namespace callsnap {
namespace symbols {

namespace {

struct state {
    bool made;
    HANDLE process; // a handle of our own: a program's own DbgHelp use keeps its state apart
    module_table modules;
    answer_cache cache;
    answer_builder builder; // the one answer being put together, under the lock
};

SRWLOCK lock = SRWLOCK_INIT;
state the_state;

// The folders DbgHelp searches besides the path each module records and the
// module's own folder: only the user's _NT_SYMBOL_PATH, so no symbol server
// is asked unless that path names one.
void search_path(wchar_t* path, DWORD size)
{
    DWORD const n = GetEnvironmentVariableW(L"_NT_SYMBOL_PATH", path, size);
    if (n == 0 || n >= size)
        path[0] = L'\0';
}

bool make(state& s)
{
    // Pinned: the loader's notifications and the report filters point into
    // this DLL's code, and DbgHelp's state lives as long as the process.
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<wchar_t const*>(&the_state), &self);
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &s.process, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
        return false;
    SymSetOptions(SymGetOptions() | SYMOPT_UNDNAME | SYMOPT_DEFERRED_LOADS | SYMOPT_LOAD_LINES
                  | SYMOPT_FAIL_CRITICAL_ERRORS | SYMOPT_NO_PROMPTS | SYMOPT_DISABLE_SYMSRV_AUTODETECT);
    static wchar_t path[4096];
    search_path(path, 4096);
    if (!SymInitializeW(s.process, path, FALSE)) {
        CloseHandle(s.process);
        return false;
    }
    watch_modules();
    s.made = true;
    return true;
}

// The function at an inline context or at the address itself, and its line.
void add_place(answer_builder& b, HANDLE process, DWORD64 module_base, DWORD64 pc, ULONG context, bool inlined)
{
    union {
        SYMBOL_INFOW info;
        char bytes[sizeof(SYMBOL_INFOW) + 1024 * sizeof(wchar_t)];
    } symbol;
    memset(&symbol.info, 0, sizeof symbol.info);
    symbol.info.SizeOfStruct = sizeof(SYMBOL_INFOW);
    symbol.info.MaxNameLen = 1024;
    DWORD64 displacement = 0;
    BOOL const named = inlined ? SymFromInlineContextW(process, pc, context, &displacement, &symbol.info)
                               : SymFromAddrW(process, pc, &displacement, &symbol.info);
    size_t function = named ? builder_add(b, symbol.info.Name) : 0;
    if (!named && !inlined) {
        char exported[1024];
        if (nearest_export(module_base, pc, exported, sizeof exported))
            function = builder_add_utf8(b, exported);
    }

    IMAGEHLP_LINEW64 line;
    memset(&line, 0, sizeof line);
    line.SizeOfStruct = sizeof line;
    DWORD line_displacement = 0;
    BOOL const placed = inlined
        ? SymGetLineFromInlineContextW(process, pc, context, 0, &line_displacement, &line)
        : SymGetLineFromAddrW64(process, pc, &line_displacement, &line);
    size_t const file = placed ? builder_add(b, line.FileName) : 0;
    if (function != 0 || file != 0)
        builder_add_place(b, function, file, placed && file != 0 ? line.LineNumber : 0);
}

void build(answer_builder& b, HANDLE process, module_table const& modules, uintptr_t address)
{
    builder_start(b);
    // The call lies before its return address, which may already belong to
    // the next function after a call that never returns.
    DWORD64 const pc = address - 1;
    module_entry const* const module = module_at(modules, pc);
    if (module == nullptr)
        return;
    b.module = builder_add(b, module->path);
    DWORD const inlined = SymAddrIncludeInlineTrace(process, pc);
    DWORD context = 0;
    DWORD frame_index = 0;
    if (inlined > 0 && SymQueryInlineTrace(process, pc, 0, pc, pc, &context, &frame_index)) {
        for (DWORD i = 0; i < inlined; ++i)
            add_place(b, process, module->base, pc, context + i, true);
    }
    add_place(b, process, module->base, pc, 0, false);
}

} // namespace

size_t with_answer(void const* address, answer_use use, void* context)
{
    uintptr_t const key = reinterpret_cast<uintptr_t>(address);
    if (key == 0)
        return use(nullptr, context);
    AcquireSRWLockExclusive(&lock);
    answer const* known = nullptr;
    state& s = the_state;
    if (s.made || make(s)) {
        if (sync_modules(s.modules, s.process))
            cache_clear(s.cache);
        known = cache_find(s.cache, key);
        if (known == nullptr) {
            build(s.builder, s.process, s.modules, key);
            known = cache_add(s.cache, key, s.builder);
        }
    }
    size_t const result = use(known != nullptr && known->module[0] != '\0' ? known : nullptr, context);
    ReleaseSRWLockExclusive(&lock);
    return result;
}

HANDLE lock_dbghelp()
{
    AcquireSRWLockExclusive(&lock);
    state& s = the_state;
    if (s.made || make(s)) {
        if (sync_modules(s.modules, s.process))
            cache_clear(s.cache);
        return s.process;
    }
    return nullptr;
}

void unlock_dbghelp()
{
    ReleaseSRWLockExclusive(&lock);
}

} // namespace symbols
} // namespace callsnap
} // namespace zelnor
