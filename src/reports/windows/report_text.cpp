// Reading a thrown object needs the Microsoft C++ ABI's throw information:
// the record's parameters are the magic number, the object, its ThrowInfo
// and (on 64-bit) the image base its 32-bit offsets are relative to; on x86
// they are plain pointers. Each read of the object is guarded: a report
// must not crash the process it describes.
#include "reports/windows/report_text.h"

#include <stdint.h>
#include <string.h>

#include "symbols/windows/dbghelp.h"
#include "symbols/windows/resolver.h"
#include "symbols/windows/text.h"

extern "C" void** __cdecl __current_exception();

namespace zelnor {
namespace callsnap {
namespace symbols {

namespace {

struct member_displacement {
    int member;
    int vbtable; // -1 when the base is not virtual
    int vbtable_slot;
};

struct catchable_type {
    unsigned properties;
    int type; // the type_info, a TypeDescriptor
    member_displacement this_displacement;
    int size;
    int copy_function;
};

struct throw_info {
    unsigned attributes;
    int unwind;
    int forward_compat;
    int catchable_types; // count, then that many catchable_type references
};

struct type_descriptor {
    void const* vftable;
    void* spare;
    char name[1]; // decorated: ".?AVname@namespace@@"
};

struct thrown {
    void* object;
    throw_info const* info;
    uintptr_t image_base;
};

enum : size_t { max_frames = 256, report_size = 64 * 1024 };

char report_buffer[report_size];

template <typename T>
T const* at(thrown const& t, int reference)
{
    return reinterpret_cast<T const*>(t.image_base + static_cast<uint32_t>(reference));
}

bool read_thrown(EXCEPTION_RECORD const* record, thrown& t)
{
    if (record->ExceptionCode != cpp_exception_code || record->NumberParameters < 3)
        return false;
    t.object = reinterpret_cast<void*>(record->ExceptionInformation[1]);
    t.info = reinterpret_cast<throw_info const*>(record->ExceptionInformation[2]);
    t.image_base = record->NumberParameters >= 4 ? record->ExceptionInformation[3] : 0;
    return t.info != nullptr;
}

// "class app::config_error" for ".?AVconfig_error@app@@", without the kind.
void put_type_name(bounded_text& text, char const* decorated)
{
    char name[512];
    if (decorated[0] == '.'
        && UnDecorateSymbolName(decorated + 1, name, sizeof name, UNDNAME_32_BIT_DECODE | UNDNAME_NO_ARGUMENTS) != 0) {
        char const* plain = name;
        static char const* const kinds[] = {"class ", "struct ", "union ", "enum "};
        for (char const* kind : kinds) {
            size_t const n = strlen(kind);
            if (strncmp(plain, kind, n) == 0)
                plain += n;
        }
        put(text, plain);
    } else {
        put(text, decorated);
    }
}

void put_type_and_what(bounded_text& text, thrown const& t)
{
    __try {
        int const* const types = at<int>(t, t.info->catchable_types);
        int const count = types[0];
        if (count < 1)
            return;
        // The first catchable type is the thrown type itself.
        put(text, "\nuncaught exception of type ");
        put_type_name(text, at<type_descriptor>(t, at<catchable_type>(t, types[1])->type)->name);
        put(text, "\n");
        for (int i = 1; i <= count; ++i) {
            catchable_type const* const c = at<catchable_type>(t, types[i]);
            if (strcmp(at<type_descriptor>(t, c->type)->name, ".?AVexception@std@@") != 0)
                continue;
            // Its std::exception part, as the runtime adjusts a catch clause's pointer.
            char* base = static_cast<char*>(t.object);
            member_displacement const& d = c->this_displacement;
            char* part = base + d.member;
            if (d.vbtable >= 0)
                part += d.vbtable + *reinterpret_cast<int const*>(*reinterpret_cast<char**>(base + d.vbtable)
                                                                  + d.vbtable_slot);
            // what() is the second virtual function, after the destructor.
            using what_function = char const*(__thiscall*)(void const*);
            auto const what = reinterpret_cast<what_function const*>(*reinterpret_cast<void**>(part))[1];
            char const* const message = what(part);
            put(text, "  what(): ");
            put(text, message != nullptr ? message : "");
            put(text, "\n");
            break;
        }
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        put(text, "  (the exception's type cannot be read)\n");
    }
}

// The throw capture's trace of the exception in `record`, when the program
// has the throw capture loaded. Its query answers for the exception being
// handled, which it reads from the runtime's slot: during the search nobody
// handles it yet, so the slot names it for the length of the query.
using query_function = void const* const* (*)();

size_t throw_capture_trace(EXCEPTION_RECORD const* record, void const** frames)
{
    query_function query = nullptr;
    static wchar_t const* const names[] = {L"zelnor_callsnap_onthrow.dll", L"zelnor_callsnap_onthrow-dbg.dll"};
    for (wchar_t const* name : names) {
        if (HMODULE const module = GetModuleHandleW(name)) {
            query = reinterpret_cast<query_function>(reinterpret_cast<void*>(
                GetProcAddress(module, "zelnor_callsnap_impl_current_exception_callsnap")));
            if (query != nullptr)
                break;
        }
    }
    if (query == nullptr)
        return 0;
    void** const slot = __current_exception();
    void* const before = *slot;
    *slot = const_cast<EXCEPTION_RECORD*>(record);
    void const* const* const trace = query();
    size_t n = 0;
    for (; trace != nullptr && trace[n] != nullptr && n < max_frames; ++n)
        frames[n] = trace[n];
    *slot = before;
    return n;
}

// The frames of the thread whose registers `context` holds, innermost
// first. The first is where the thread stopped, not a return address: one
// byte on, so that its lookup one byte back finds that very instruction.
size_t frames_from_context(CONTEXT const* context, void const** frames)
{
    CONTEXT copy = *context;
    STACKFRAME64 frame;
    memset(&frame, 0, sizeof frame);
#if defined(_M_X64)
    DWORD const machine = IMAGE_FILE_MACHINE_AMD64;
    frame.AddrPC.Offset = copy.Rip;
    frame.AddrFrame.Offset = copy.Rbp;
    frame.AddrStack.Offset = copy.Rsp;
#else
    DWORD const machine = IMAGE_FILE_MACHINE_I386;
    frame.AddrPC.Offset = copy.Eip;
    frame.AddrFrame.Offset = copy.Ebp;
    frame.AddrStack.Offset = copy.Esp;
#endif
    frame.AddrPC.Mode = frame.AddrFrame.Mode = frame.AddrStack.Mode = AddrModeFlat;
    size_t n = 0;
    HANDLE const process = lock_dbghelp();
    if (process != nullptr) {
        while (n < max_frames
               && StackWalk64(machine, process, GetCurrentThread(), &frame, &copy, nullptr, SymFunctionTableAccess64,
                              SymGetModuleBase64, nullptr)
               && frame.AddrPC.Offset != 0) {
            frames[n] = reinterpret_cast<void const*>(frame.AddrPC.Offset + (n == 0 ? 1 : 0));
            ++n;
        }
    }
    unlock_dbghelp();
    return n;
}

struct numbered_frame {
    bounded_text* text;
    size_t index;
    void const* address;
};

size_t put_numbered(answer const* known, void* context)
{
    auto& f = *static_cast<numbered_frame*>(context);
    put(*f.text, "#");
    put_unsigned(*f.text, f.index);
    put(*f.text, " ");
    if (known != nullptr) {
        put_frame(*f.text, reinterpret_cast<uintptr_t>(f.address), *known);
    } else {
        put_address(*f.text, reinterpret_cast<uintptr_t>(f.address));
        put(*f.text, " in ??\n");
    }
    return 0;
}

void put_frames(bounded_text& text, void const* const* frames, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        numbered_frame f{&text, i, frames[i]};
        with_answer(frames[i], put_numbered, &f);
    }
}

size_t is_throw_entry(answer const* known, void*)
{
    return known != nullptr && known->place_count > 0
        && strcmp(known->places[known->place_count - 1].function, "_CxxThrowException") == 0;
}

// How many frames the raise took, through the runtime's _CxxThrowException
// (the throw capture records from inside the system's dispatch): the report
// starts at the function that threw.
size_t raise_frames(void const* const* frames, size_t count)
{
    for (size_t i = 0; i < count && i < 8; ++i)
        if (with_answer(frames[i], is_throw_entry, nullptr) != 0)
            return i + 1;
    return 0;
}

void write_report(bounded_text& text)
{
    finish(text);
    size_t const length = text.needed < text.size ? text.needed : text.size - 1;
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), text.out, static_cast<DWORD>(length), &written, nullptr);
}

} // namespace

void report_uncaught(EXCEPTION_RECORD const* record, CONTEXT const* context)
{
    thrown t;
    if (!read_thrown(record, t))
        return;
    bounded_text text{report_buffer, report_size, 0};
    put_type_and_what(text, t);
    static void const* frames[max_frames];
    size_t count = throw_capture_trace(record, frames);
    if (count == 0 && context != nullptr)
        count = frames_from_context(context, frames);
    put(text, "  stack at the throw:\n");
    size_t const skip = raise_frames(frames, count);
    put_frames(text, frames + skip, count - skip);
    write_report(text);
}

void report_crash(EXCEPTION_POINTERS const* pointers)
{
    EXCEPTION_RECORD const* const record = pointers->ExceptionRecord;
    bounded_text text{report_buffer, report_size, 0};
    put(text, "\ncrash: exception ");
    put_hex32(text, record->ExceptionCode);
    if (record->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && record->NumberParameters >= 2) {
        put(text, record->ExceptionInformation[0] == 0 ? " (access violation reading " :
                  record->ExceptionInformation[0] == 8 ? " (access violation executing " :
                                                          " (access violation writing ");
        put_address(text, record->ExceptionInformation[1]);
        put(text, ")");
    } else if (record->ExceptionCode == EXCEPTION_STACK_OVERFLOW) {
        put(text, " (stack overflow)");
    }
    put(text, " at ");
    put_address(text, reinterpret_cast<uintptr_t>(record->ExceptionAddress));
    put(text, "\n  stack:\n");
    static void const* frames[max_frames];
    put_frames(text, frames, frames_from_context(pointers->ContextRecord, frames));
    write_report(text);
}

} // namespace symbols
} // namespace callsnap
} // namespace zelnor
