// The process-wide symbol state. An object is reported to libdwfl from its
// file at its load bias the first time an address in it is asked (naming a
// program's own frames reads nothing of the libraries it loaded), so names
// come from the symbol
// tables and DWARF of the files (or of their separate debug files), not from
// what the loader exports: static functions and lambdas are named without
// -rdynamic. Each object goes by its file's real path, symbolic links
// resolved, as /proc/self/maps names it: a trace names a module as the crash
// report does (libstdc++.so.6.0.30, not the loader's libstdc++.so.6). libdw
// is not thread safe; everything here runs under one lock.
#include "symbols/resolver.h"

#include <dlfcn.h>
#include <elfutils/libdwfl.h>
#include <limits.h>
#include <link.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <unordered_map>

#include "index/module_index.h"
#include "symbols/debug_files.h"
#include "symbols/describe.h"
#include "symbols/state_lock.h"
#include "symbols/units.h"

namespace zelnor {
namespace callsnap {
namespace symbols {
namespace {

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
    std::string path; // as the loader names it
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

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer sees no order between the loader writing a new object's
// name and dl_iterate_phdr handing it out, and clears its record of the
// name's characters but not of its terminating NUL: reading the name whole
// would be reported, on paths whose length is a multiple of 8.
extern "C" void AnnotateIgnoreReadsBegin(char const* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(char const* file, int line);

std::string object_name(char const* name)
{
    if (name == nullptr)
        return std::string();
    AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
    size_t const length = strlen(name);
    AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
    return std::string(name, length);
}
#else
std::string object_name(char const* name)
{
    return name != nullptr ? name : "";
}
#endif

int list_object(dl_phdr_info* info, size_t, void* data) noexcept
{
    auto& list = *static_cast<object_list*>(data);
    try {
        std::string path = object_name(info->dlpi_name);
        if (path.empty()) {
            // The main program.
            char buffer[4096];
            ssize_t const n = readlink("/proc/self/exe", buffer, sizeof buffer);
            if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer)
                return 0;
            path.assign(buffer, static_cast<size_t>(n));
        }
        // Objects without a file, such as the vDSO, carry a bare name.
        if (path.find('/') == std::string::npos)
            return 0;
        // Its program headers are not read: they lie in the object's mapped
        // file, which may have shrunk under it (a read there is SIGBUS).
        list.objects.push_back({std::move(path), static_cast<uintptr_t>(info->dlpi_addr)});
    } catch (...) {
        list.complete = false;
        return 1;
    }
    return 0;
}

// What describe kept of a module goes with it.
// (libdwfl passes the address of the module's user data, typed void*.)
int forget_unloaded_units(Dwfl_Module*, void* user_data, char const*, Dwarf_Addr, void*) noexcept
{
    forget_units(*static_cast<void**>(user_data));
    return DWARF_CB_OK;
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
    std::string loader_path; // as the loader names it: how a later list finds it again
    std::string path;        // its file's real path: the module's name
    uintptr_t bias;
    Dwarf_Addr low;
    Dwarf_Addr high;
};

// The file a loaded object was mapped from, as the kernel names it; the
// loader's path when it cannot be resolved (the file is gone).
std::string real_path(std::string const& path)
{
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

struct symbol_state {
    Dwfl* dwfl = nullptr;
    loader_counts counts;
    std::vector<loaded_object> loaded; // the loader's list as of `counts`
    std::vector<reported_object> reported;
    std::unordered_map<uintptr_t, known_answer> known;
    std::chrono::steady_clock::duration naming_time{}; // spent describing: bounds filling the index

    ~symbol_state()
    {
        if (dwfl == nullptr)
            return;
        forget_all_units(dwfl);
        dwfl_end(dwfl);
    }
};

// Plain globals, constant-initialised: nothing runs at load, and the state
// is made on first use.
symbol_state* state = nullptr;
bool state_ended = false;

// Unloading the library, or the process's last exit-time step, ends the
// state; later calls answer nothing.
__attribute__((destructor)) void end_state() noexcept
{
    state_entry const hold(state_deadline::max());
    if (!hold.entered)
        return; // left to the process's end
    // The units this process read the DWARF of go into the index now, off
    // the path of any trace, for at most the time naming took.
    if (state != nullptr && state->dwfl != nullptr)
        index::write_pending_indexes(state->dwfl, index::fill_deadline_after(state->naming_time));
    delete state;
    state = nullptr;
    state_ended = true;
}

bool holds(reported_object const& object, uintptr_t looked_up)
{
    return looked_up >= object.low && looked_up < object.high;
}

bool reported_already(symbol_state const& s, loaded_object const& object)
{
    for (reported_object const& old : s.reported) {
        if (old.bias == object.bias && old.loader_path == object.path)
            return true;
    }
    return false;
}

// The loaded objects that hold an asked address and are not reported yet.
std::vector<loaded_object const*> objects_asked(symbol_state const& s, frame const* frames, size_t count)
{
    std::vector<loaded_object const*> asked;
    for (size_t i = 0; i < count; ++i) {
        uintptr_t const address = reinterpret_cast<uintptr_t>(frames[i].address);
        if (address < 2 || s.known.count(address) != 0)
            continue;
        uintptr_t const looked_up = address - 1; // a return address: the call is one byte back
        bool covered = false;
        for (reported_object const& object : s.reported)
            covered = covered || holds(object, looked_up);
        if (covered)
            continue;
        // The loader's own record of which object holds the address: no
        // lock, and nothing of the object's file is read.
        dl_find_object found;
        if (_dl_find_object(reinterpret_cast<void*>(looked_up), &found) != 0 || found.dlfo_link_map == nullptr)
            continue;
        link_map const& map = *found.dlfo_link_map;
        for (loaded_object const& object : s.loaded) {
            bool const same = object.bias == map.l_addr
                           && (map.l_name == nullptr || map.l_name[0] == '\0' || object.path == map.l_name);
            if (!same || reported_already(s, object))
                continue;
            bool listed = false;
            for (loaded_object const* already : asked)
                listed = listed || already == &object;
            if (!listed)
                asked.push_back(&object);
        }
    }
    return asked;
}

void report_new(symbol_state& s, loaded_object const& object, std::vector<reported_object>& reported)
{
    std::string path = real_path(object.path); // once per object: kept while it stays loaded
    Dwfl_Module* const module = dwfl_report_elf(s.dwfl, path.c_str(), path.c_str(), -1, object.bias, true);
    reported_object now_reported{object.path, std::move(path), object.bias, 0, 0};
    if (module != nullptr
        && dwfl_module_info(module, nullptr, &now_reported.low, &now_reported.high, nullptr, nullptr, nullptr,
                            nullptr) != nullptr)
        reported.push_back(std::move(now_reported));
}

// Keeps the reported objects in step with the loader, and reports the
// objects that hold the asked addresses. False when there is no state to
// answer from.
bool refresh(symbol_state& s, frame const* frames, size_t count)
{
    loader_counts now;
    dl_iterate_phdr(read_counts, &now);
    bool const loader_moved = s.dwfl == nullptr || !(now == s.counts);
    if (s.dwfl == nullptr && (s.dwfl = dwfl_begin(&callbacks)) == nullptr)
        return false;
    if (loader_moved) {
        object_list list;
        dl_iterate_phdr(list_object, &list);
        s.loaded = std::move(list.objects);
        // An incomplete list is read again next time.
        s.counts = list.complete ? now : loader_counts{~0ull, ~0ull};
        // Only the objects still loaded where they were cover an address:
        // another may have been loaded where an unloaded one was.
        std::vector<reported_object> still;
        for (reported_object& old : s.reported) {
            bool loaded = false;
            for (loaded_object const& object : s.loaded)
                loaded = loaded || (old.bias == object.bias && old.loader_path == object.path);
            if (loaded)
                still.push_back(std::move(old));
        }
        s.reported = std::move(still);
        // Answers stay while their object is still loaded where it was. The
        // others go, answers of no object included: a new object may hold
        // them.
        for (auto entry = s.known.begin(); entry != s.known.end();) {
            bool kept = false;
            for (reported_object const& object : s.reported)
                kept = kept || (object.bias == entry->second.bias && object.path == entry->second.answer->module);
            entry = kept ? std::next(entry) : s.known.erase(entry);
        }
    }
    std::vector<loaded_object const*> const asked = objects_asked(s, frames, count);
    if (!loader_moved) {
        if (asked.empty())
            return true;
        // The objects reported before stay as they are.
        dwfl_report_begin_add(s.dwfl);
        for (loaded_object const* object : asked)
            report_new(s, *object, s.reported);
        dwfl_report_end(s.dwfl, nullptr, nullptr);
        return true;
    }
    // An object still loaded where it was is reported again by its range, so
    // that it keeps what libdwfl has read of it (reporting its file again
    // would replace it); the asked ones are read anew, and the unloaded ones
    // go.
    std::vector<reported_object> reported;
    reported.reserve(s.reported.size() + asked.size());
    dwfl_report_begin(s.dwfl);
    for (reported_object& old : s.reported) {
        if (dwfl_report_module(s.dwfl, old.path.c_str(), old.low, old.high) != nullptr)
            reported.push_back(std::move(old));
    }
    for (loaded_object const* object : asked)
        report_new(s, *object, reported);
    dwfl_report_end(s.dwfl, forget_unloaded_units, nullptr);
    s.reported = std::move(reported);
    return true;
}

} // namespace

std::vector<frame_symbols_ptr> symbolise(frame const* frames, size_t count)
{
    std::vector<frame_symbols_ptr> out;
    if (!try_symbolise(frames, count, state_deadline::max(), out)) {
        auto const nothing = std::make_shared<frame_symbols const>();
        out.assign(count, nothing);
    }
    return out;
}

bool try_symbolise(frame const* frames, size_t count, state_deadline deadline, std::vector<frame_symbols_ptr>& out)
{
    out.clear();
    out.reserve(count);
    state_entry const hold(deadline);
    if (!hold.entered)
        return false;
    if (state == nullptr && !state_ended)
        state = new symbol_state;
    bool const ready = state != nullptr && refresh(*state, frames, count);
    auto const started = std::chrono::steady_clock::now();
    bool described = false;
    if (ready && count > 1) {
        std::vector<uintptr_t> unknown;
        for (size_t i = 0; i < count; ++i) {
            uintptr_t const address = reinterpret_cast<uintptr_t>(frames[i].address);
            if (state->known.find(address) == state->known.end())
                unknown.push_back(address);
        }
        if (unknown.size() > 1)
            expect_describe(state->dwfl, unknown);
    }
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
            described = true;
            for (reported_object const& object : state->reported) {
                if (object.path == known.answer->module && object.low < address && address <= object.high)
                    known.bias = object.bias;
            }
            found = state->known.emplace(address, std::move(known)).first;
        }
        out.push_back(found->second.answer);
    }
    if (described)
        state->naming_time += std::chrono::steady_clock::now() - started;
    return true;
}

} // namespace symbols
} // namespace callsnap
} // namespace zelnor
