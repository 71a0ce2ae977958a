// Symbolisation through elfutils' libdwfl. Every loaded object is reported
// from its file at its load bias, so names come from the symbol tables and
// DWARF of the files (or of their separate debug files), not from what the
// loader exports: static functions and lambdas are named without -rdynamic.
// libdw is not thread safe; everything here runs under one lock.
#include "symbols/resolver.h"

#include <cxxabi.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <link.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <unordered_map>

namespace zelnor {
namespace callsnap {
namespace symbols {
namespace {

// --- Separate debug files ------------------------------------------------------

char const debug_root[] = "/usr/lib/debug";

std::string hex(unsigned char const* bytes, size_t count)
{
    static char const digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

int open_candidate(std::string const& path, char const* object_path, char** found)
{
    if (path == object_path)
        return -1;
    int const fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0)
        *found = strdup(path.c_str());
    return fd;
}

// Looks only on this machine, by build-id and by debug link, where the
// distribution puts them: a trace never waits on a debuginfod server.
int find_debug_file(Dwfl_Module* module, void**, char const*, Dwarf_Addr, char const* object_path,
                    char const* debug_link, GElf_Word, char** found) noexcept
{
    try {
        unsigned char const* id = nullptr;
        GElf_Addr id_address = 0;
        int const id_size = dwfl_module_build_id(module, &id, &id_address);
        if (id_size > 1) {
            std::string const path = std::string(debug_root) + "/.build-id/" + hex(id, 1) + "/"
                + hex(id + 1, static_cast<size_t>(id_size) - 1) + ".debug";
            int const fd = open_candidate(path, object_path, found);
            if (fd >= 0)
                return fd;
        }
        if (debug_link == nullptr || object_path == nullptr)
            return -1;
        if (debug_link[0] == '/')
            return open_candidate(debug_link, object_path, found);
        std::string const object(object_path);
        std::string const directory = object.substr(0, object.rfind('/') + 1);
        for (std::string const& path : {directory + debug_link, directory + ".debug/" + debug_link,
                                        debug_root + directory + debug_link}) {
            int const fd = open_candidate(path, object_path, found);
            if (fd >= 0)
                return fd;
        }
    } catch (...) {
    }
    return -1;
}

// Every object is reported with its file, so libdwfl never asks for one.
int no_object_file(Dwfl_Module*, void**, char const*, Dwarf_Addr, char**, Elf**) noexcept
{
    return -1;
}

Dwfl_Callbacks const callbacks = {no_object_file, find_debug_file, nullptr, nullptr};

// --- The loaded objects ----------------------------------------------------------

struct loader_counts {
    unsigned long long loads = 0;
    unsigned long long unloads = 0;
    bool operator==(loader_counts const& other) const
    {
        return loads == other.loads && unloads == other.unloads;
    }
};

struct loaded_object {
    std::string path;
    uintptr_t bias;
};

int read_counts(dl_phdr_info* info, size_t size, void* data) noexcept
{
    auto& counts = *static_cast<loader_counts*>(data);
    if (size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs) {
        counts.loads = info->dlpi_adds;
        counts.unloads = info->dlpi_subs;
    }
    return 1; // every object carries the same counts
}

struct object_list {
    std::vector<loaded_object> objects;
    bool complete = true;
};

int list_object(dl_phdr_info* info, size_t, void* data) noexcept
{
    auto& list = *static_cast<object_list*>(data);
    try {
        std::string path = info->dlpi_name != nullptr ? info->dlpi_name : "";
        if (path.empty()) {
            // The main program.
            char buffer[4096];
            ssize_t const n = readlink("/proc/self/exe", buffer, sizeof buffer);
            if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer)
                return 0;
            path.assign(buffer, static_cast<size_t>(n));
        }
        // Objects without a file, such as the vDSO, carry a bare name.
        if (path.find('/') != std::string::npos)
            list.objects.push_back({std::move(path), static_cast<uintptr_t>(info->dlpi_addr)});
    } catch (...) {
        list.complete = false;
        return 1;
    }
    return 0;
}

// --- One address ---------------------------------------------------------------

struct free_deleter {
    void operator()(void* p) const noexcept { free(p); }
};

std::string demangle(char const* symbol)
{
    int status = 0;
    std::unique_ptr<char, free_deleter> const text(abi::__cxa_demangle(symbol, nullptr, nullptr, &status));
    return text != nullptr ? std::string(text.get()) : std::string(symbol);
}

// A symbol's function as the source names it: without a symbol version
// ("@GLIBC_2.34"), and without the part ("[clone .constprop.0]", "[clone
// .cold]") that tells which optimised copy of it the address is in.
std::string symbol_function_name(char const* symbol)
{
    std::string name = demangle(std::string(symbol, strcspn(symbol, "@")).c_str());
    size_t const clone = name.find(" [clone ");
    if (clone != std::string::npos)
        name.erase(clone);
    return name;
}

char const* linkage_name(Dwarf_Die* die)
{
    Dwarf_Attribute attribute;
    char const* name = dwarf_formstring(dwarf_attr_integrate(die, DW_AT_linkage_name, &attribute));
    return name != nullptr ? name : dwarf_formstring(dwarf_attr_integrate(die, DW_AT_MIPS_linkage_name, &attribute));
}

struct scope_list {
    Dwarf_Die* scopes = nullptr;
    int count = 0;
    ~scope_list() { free(scopes); }
};

// The entry that carries a function's name, through its abstract origin and
// its declaration.
bool named_entry(Dwarf_Die* die, Dwarf_Die* named)
{
    *named = *die;
    for (int hops = 0; hops < 8; ++hops) {
        if (dwarf_hasattr(named, DW_AT_name))
            return true;
        Dwarf_Attribute attribute;
        Dwarf_Attribute* reference = dwarf_attr(named, DW_AT_abstract_origin, &attribute);
        if (reference == nullptr)
            reference = dwarf_attr(named, DW_AT_specification, &attribute);
        if (reference == nullptr || dwarf_formref_die(reference, named) == nullptr)
            return false;
    }
    return false;
}

// The name of a subprogram or inlined subroutine: the demangled linkage
// name; else the plain name, qualified by the namespaces and classes around
// its declaration (functions only inlined often have no linkage name).
std::string function_name(Dwarf_Die* die)
{
    if (char const* const linkage = linkage_name(die))
        return demangle(linkage);
    Dwarf_Die named;
    char const* const plain = named_entry(die, &named) ? dwarf_diename(&named) : nullptr;
    if (plain == nullptr)
        return "";
    std::string name = plain;
    scope_list scopes;
    scopes.count = dwarf_getscopes_die(&named, &scopes.scopes);
    for (int i = 1; i < scopes.count; ++i) {
        Dwarf_Die* const scope = &scopes.scopes[i];
        int const tag = dwarf_tag(scope);
        if (tag != DW_TAG_namespace && tag != DW_TAG_class_type && tag != DW_TAG_structure_type
            && tag != DW_TAG_union_type)
            break; // the compile unit, or a function around a local class
        char const* const part = dwarf_diename(scope);
        name = std::string(part != nullptr ? part : tag == DW_TAG_namespace ? "(anonymous namespace)" : "(anonymous)")
            + "::" + name;
    }
    return name;
}

// Where the inlined call `inlined` was made, in the function it was inlined into.
source_place call_site(Dwarf_Die* unit, Dwarf_Die* inlined)
{
    source_place place;
    Dwarf_Attribute attribute;
    Dwarf_Word value = 0;
    Dwarf_Files* files = nullptr;
    size_t file_count = 0;
    if (dwarf_formudata(dwarf_attr(inlined, DW_AT_call_file, &attribute), &value) == 0
        && dwarf_getsrcfiles(unit, &files, &file_count) == 0 && value < file_count) {
        if (char const* const file = dwarf_filesrc(files, value, nullptr, nullptr))
            place.file = file;
    }
    if (dwarf_formudata(dwarf_attr(inlined, DW_AT_call_line, &attribute), &value) == 0)
        place.line = static_cast<size_t>(value);
    return place;
}

frame_symbols describe(Dwfl* dwfl, uintptr_t return_address)
{
    frame_symbols out;
    if (return_address == 0)
        return out;
    // The call lies before its return address, which may already belong to
    // the next function after a call that never returns.
    Dwarf_Addr const pc = return_address - 1;
    Dwfl_Module* const module = dwfl_addrmodule(dwfl, pc);
    if (module == nullptr)
        return out;
    if (char const* const path = dwfl_module_info(module, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr))
        out.module = path;

    source_place place;
    if (Dwfl_Line* const line = dwfl_module_getsrc(module, pc)) {
        int number = 0;
        if (char const* const file = dwfl_lineinfo(line, nullptr, &number, nullptr, nullptr, nullptr)) {
            place.file = file;
            place.line = number > 0 ? static_cast<size_t>(number) : 0;
        }
    }

    // The scopes lexically around the innermost one at the address, inside
    // out: each inlined subroutine on the way names the function at `place`
    // and tells where it was called from.
    Dwarf_Addr bias = 0;
    Dwarf_Die* const unit = dwfl_module_addrdie(module, pc, &bias);
    scope_list innermost, scopes;
    if (unit != nullptr && (innermost.count = dwarf_getscopes(unit, pc - bias, &innermost.scopes)) > 0)
        scopes.count = dwarf_getscopes_die(&innermost.scopes[0], &scopes.scopes);
    Dwarf_Die* subprogram = nullptr;
    for (int i = 0; i < scopes.count && subprogram == nullptr; ++i) {
        Dwarf_Die* const scope = &scopes.scopes[i];
        switch (dwarf_tag(scope)) {
        case DW_TAG_inlined_subroutine:
            place.function = function_name(scope);
            out.places.push_back(std::move(place));
            place = call_site(unit, scope);
            break;
        case DW_TAG_subprogram:
            subprogram = scope;
            break;
        default:
            break;
        }
    }

    // The function that was really called: its symbol names it with the
    // full signature, even without DWARF.
    GElf_Off offset = 0;
    GElf_Sym symbol;
    if (char const* const name = dwfl_module_addrinfo(module, pc, &offset, &symbol, nullptr, nullptr, nullptr))
        place.function = symbol_function_name(name);
    else if (subprogram != nullptr)
        place.function = function_name(subprogram);
    if (!place.function.empty() || !place.file.empty() || !out.places.empty())
        out.places.push_back(std::move(place));
    return out;
}

// --- The state -----------------------------------------------------------------

// Answers kept per return address. Past this many the table starts over, so
// a program that symbolises ever new addresses holds a bounded amount.
constexpr size_t known_limit = 4096;

// An answer, and the load bias of the object it came from (0 for none).
struct known_answer {
    frame_symbols_ptr answer;
    uintptr_t bias;
};

// An object as last reported, with the range libdwfl gave it.
struct reported_object {
    std::string path;
    uintptr_t bias;
    Dwarf_Addr low;
    Dwarf_Addr high;
};

struct symbol_state {
    Dwfl* dwfl = nullptr;
    loader_counts counts;
    std::vector<reported_object> reported;
    std::unordered_map<uintptr_t, known_answer> known;

    ~symbol_state()
    {
        if (dwfl != nullptr)
            dwfl_end(dwfl);
    }
};

// Plain globals, constant-initialised: nothing runs at load, and the state
// is made on first use.
std::mutex state_lock;
symbol_state* state = nullptr;
bool state_ended = false;

// Unloading the library, or the process's last exit-time step, ends the
// state; later calls answer nothing.
__attribute__((destructor)) void end_state() noexcept
{
    std::lock_guard<std::mutex> const hold(state_lock);
    delete state;
    state = nullptr;
    state_ended = true;
}

// Reports the loaded objects again when the loader has loaded or unloaded
// any since the last report. False when there is no state to answer from.
bool refresh(symbol_state& s)
{
    loader_counts now;
    dl_iterate_phdr(read_counts, &now);
    if (s.dwfl != nullptr && now == s.counts)
        return true;
    if (s.dwfl == nullptr && (s.dwfl = dwfl_begin(&callbacks)) == nullptr)
        return false;
    object_list list;
    dl_iterate_phdr(list_object, &list);
    // An object still loaded where it was is reported again by its range, so
    // that it keeps what libdwfl has read of it (reporting its file again
    // would replace it); the others are read anew, and the unloaded ones go.
    std::vector<reported_object> reported;
    reported.reserve(list.objects.size());
    dwfl_report_begin(s.dwfl);
    for (loaded_object& object : list.objects) {
        Dwfl_Module* module = nullptr;
        for (reported_object const& old : s.reported) {
            if (old.bias == object.bias && old.path == object.path) {
                module = dwfl_report_module(s.dwfl, old.path.c_str(), old.low, old.high);
                break;
            }
        }
        if (module == nullptr)
            module = dwfl_report_elf(s.dwfl, object.path.c_str(), object.path.c_str(), -1, object.bias, true);
        reported_object now_reported{std::move(object.path), object.bias, 0, 0};
        if (module != nullptr
            && dwfl_module_info(module, nullptr, &now_reported.low, &now_reported.high, nullptr, nullptr, nullptr,
                                nullptr) != nullptr)
            reported.push_back(std::move(now_reported));
    }
    dwfl_report_end(s.dwfl, nullptr, nullptr);
    s.reported = std::move(reported);
    // Answers stay while their object is still loaded where it was. The
    // others go, answers of no object included: a new object may hold them.
    for (auto entry = s.known.begin(); entry != s.known.end();) {
        bool still = false;
        for (reported_object const& object : s.reported)
            still = still || (object.bias == entry->second.bias && object.path == entry->second.answer->module);
        entry = still ? std::next(entry) : s.known.erase(entry);
    }
    // An incomplete list is reported again next time.
    s.counts = list.complete ? now : loader_counts{~0ull, ~0ull};
    return true;
}

} // namespace

std::vector<frame_symbols_ptr> symbolise(frame const* frames, size_t count)
{
    std::vector<frame_symbols_ptr> out;
    out.reserve(count);
    std::lock_guard<std::mutex> const hold(state_lock);
    if (state == nullptr && !state_ended)
        state = new symbol_state;
    bool const ready = state != nullptr && refresh(*state);
    for (size_t i = 0; i < count; ++i) {
        if (!ready) {
            out.push_back(std::make_shared<frame_symbols const>());
            continue;
        }
        uintptr_t const address = reinterpret_cast<uintptr_t>(frames[i].address);
        auto found = state->known.find(address);
        if (found == state->known.end()) {
            if (state->known.size() >= known_limit)
                state->known.clear();
            known_answer known{std::make_shared<frame_symbols const>(describe(state->dwfl, address)), 0};
            for (reported_object const& object : state->reported) {
                if (object.path == known.answer->module && object.low < address && address <= object.high)
                    known.bias = object.bias;
            }
            found = state->known.emplace(address, std::move(known)).first;
        }
        out.push_back(found->second.answer);
    }
    return out;
}

} // namespace symbols
} // namespace callsnap
} // namespace zelnor
