/*
 * Finds the ELF file behind a module name and opens it as a libdwfl session holding just that
 * module, then answers libdwfl when it asks for the module's separate debug file. dwfl_for picks
 * the file and keeps the session in module_files, which owns it until its destructor runs. libdwfl
 * calls back into find_debug_file, which reads the search places through a file-wide pointer, so a
 * module_files must be alive whenever a session is used. Files with the wrong build-id, or that do
 * not fit the module, are passed over with one note per path on stderr.
 */
#include "module_files.h"

#include <elfutils/libdwelf.h>
#include <fcntl.h>
#include <gelf.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <set>

#include "index/module_index.h"
#include "symbols/debug_files.h"
#include "reports/raw_frames.h"
#include "symbols/units.h"

namespace callsnap_symbolize {
namespace {

namespace cs = zelnor::callsnap::symbols;

// The places of the module being reported; the callback has no other way in.
search_places const* current_places = nullptr;

// With no slash, rfind gives npos, and npos + 1 wraps to 0, so the whole string comes back.
std::string base_name(std::string const& path)
{
    return path.substr(path.rfind('/') + 1);
}

// For root "/d" and build-id "3f2a91" this gives "/d/.build-id/3f/2a91.debug". The build-id needs
// at least two characters: substr(2) throws on a shorter one.
std::string build_id_path(std::string const& root, std::string const& build_id)
{
    return root + "/.build-id/" + build_id.substr(0, 2) + "/" + build_id.substr(2) + ".debug";
}

// Once per file: libdwfl asks again for the symbol table and for DWARF.
void say_refused(std::string const& path, std::string const& why)
{
    // Keyed by path alone: a second, different reason for the same path is not printed.
    static std::set<std::string> said;
    if (!said.insert(path).second)
        return;
    std::cerr << "callsnap-symbolize: not using " << path << ": " << why << "\n";
}

// A path the report could not keep whole: only its build-id names the module.
bool path_was_cut(std::string const& module)
{
    // The - 1 leaves out the terminating NUL, which sizeof counts.
    size_t const marker = sizeof zelnor::callsnap::reports::cut_path_marker - 1;
    return module.size() >= marker && module.compare(module.size() - marker, marker, zelnor::callsnap::reports::cut_path_marker) == 0;
}

// Returns an open descriptor that the caller then owns, or -1 with nothing left open. *found is
// set only on success, and is allocated with strdup because libdwfl frees it.
int open_if_fits(std::string const& path, cs::debug_file_key const& key, char const* object_path, char** found)
{
    // The module's own file is no separate debug file for itself.
    if (object_path != nullptr && path == object_path)
        return -1;
    int const fd = cs::open_regular_file(path.c_str());
    if (fd < 0)
        return -1;
    std::string why;
    if (!cs::debug_file_fits(fd, key, why)) {
        say_refused(path, why);
        close(fd);
        return -1;
    }
    *found = strdup(path.c_str());
    return fd;
}

// libdwfl's callback for separate debug info. It is noexcept and catches everything because an
// exception must not unwind through the C library; a failure such as running out of memory becomes
// -1, "not found".
int find_debug_file(Dwfl_Module* module, void** user_data, char const* module_name, Dwarf_Addr base,
                    char const* object_path, char const* debug_link, GElf_Word debug_link_crc, char** found) noexcept
{
    try {
        cs::debug_file_key const key = cs::key_of(module, debug_link, debug_link_crc);
        std::string const object = object_path != nullptr ? object_path : "";
        // The user's directories come first, in the order given. Within each, the build-id path is
        // tried before the debug link's name, and that before the object's name with ".debug"
        // added.
        for (std::string const& dir : current_places->debug_dirs) {
            std::vector<std::string> candidates;
            if (!key.build_id.empty())
                candidates.push_back(build_id_path(dir, key.build_id));
            if (debug_link != nullptr)
                candidates.push_back(dir + "/" + base_name(debug_link));
            candidates.push_back(dir + "/" + base_name(object) + ".debug");
            for (std::string const& path : candidates) {
                int const fd = open_if_fits(path, key, object_path, found);
                if (fd >= 0)
                    return fd;
            }
        }
        // The cs:: qualifier matters: without it the name would mean this same function.
        int const fd = cs::find_debug_file(module, user_data, module_name, base, object_path, debug_link,
                                           debug_link_crc, found);
        // Without debuginfod the search ends here, even with nothing found, because libdwfl's
        // standard search may go to the network.
        if (fd >= 0 || !current_places->debuginfod)
            return fd;
        return dwfl_standard_find_debuginfo(module, user_data, module_name, base, object_path, debug_link,
                                            debug_link_crc, found);
    } catch (...) {
        return -1;
    }
}

int no_object_file(Dwfl_Module*, void**, char const*, Dwarf_Addr, char**, Elf**) noexcept
{
    return -1;
}

Dwfl_Callbacks const callbacks = {no_object_file, find_debug_file, dwfl_offline_section_address, nullptr};

// Base 0 with add_p_vaddr true places the module at the addresses in its own program headers, so
// file addresses can be looked up unchanged.
Dwfl* report_alone(std::string const& name, std::string const& path)
{
    int const fd = cs::open_regular_file(path.c_str());
    if (fd < 0)
        return nullptr;
    Dwfl* const dwfl = dwfl_begin(&callbacks);
    if (dwfl == nullptr) {
        close(fd);
        return nullptr;
    }
    dwfl_report_begin(dwfl);
    // On success the descriptor is libdwfl's.
    Dwfl_Module* const module = dwfl_report_elf(dwfl, name.c_str(), path.c_str(), fd, 0, true);
    dwfl_report_end(dwfl, nullptr, nullptr);
    // On failure the descriptor is still ours, so it is closed here as well as ending the session.
    if (module == nullptr) {
        close(fd);
        dwfl_end(dwfl);
        return nullptr;
    }
    return dwfl;
}

} // namespace

module_files::module_files(search_places chosen) : places(std::move(chosen))
{
    // libelf requires this call before elf_begin, which file_start_address uses.
    elf_version(EV_CURRENT);
    // Points into this object, which cannot be copied or moved, so the address holds for its
    // lifetime. The module_files constructed last decides where find_debug_file looks.
    current_places = &places;
    cs::set_refusal_note(say_refused);
}

module_files::~module_files()
{
    namespace ix = zelnor::callsnap::index;
    // A log's naming is the tool's whole run: it reads the index, and adds
    // to it only when asked (CALLSNAP_INDEX_FILL=all), so that its run
    // time stays its own.
    ix::fill_deadline const deadline = ix::fill_deadline_after(std::chrono::steady_clock::duration::zero());
    // Pending indexes are written and per-module data dropped before dwfl_end, since both calls
    // take the live session. Null entries are remembered misses.
    for (auto& entry : opened) {
        if (entry.second != nullptr) {
            ix::write_pending_indexes(entry.second, deadline);
            zelnor::callsnap::symbols::forget_all_units(entry.second); // what describing kept per module
            dwfl_end(entry.second);
        }
    }
}

// The result belongs to files and must not be ended by the caller.
Dwfl* dwfl_for(module_files& files, std::string const& module, std::string const& build_id)
{
    if (module.empty())
        return nullptr;
    // The build-id is part of the key, so two builds reported under one path get separate
    // sessions.
    std::string const key = module + '\n' + build_id;
    auto const known = files.opened.find(key);
    if (known != files.opened.end())
        return known->second;
    // The module where it was, when it is the same build; else a copy or
    // debug file with its build-id.
    std::vector<std::string> candidates;
    if (!path_was_cut(module))
        candidates.push_back(module);
    if (!build_id.empty()) {
        for (std::string const& dir : files.places.debug_dirs) {
            candidates.push_back(build_id_path(dir, build_id));
            candidates.push_back(dir + "/" + base_name(module));
            candidates.push_back(dir + "/" + base_name(module) + ".debug");
        }
        candidates.push_back(build_id_path("/usr/lib/debug", build_id));
    }
    Dwfl* dwfl = nullptr;
    for (std::string const& path : candidates) {
        // With no build-id there is nothing to compare: the module's own path is then the sole
        // candidate, and is taken as it is.
        if (!build_id.empty()) {
            int const fd = cs::open_regular_file(path.c_str());
            if (fd < 0)
                continue;
            std::string const found = cs::build_id_of_file(fd);
            close(fd);
            if (found != build_id) {
                say_refused(path, found.empty() ? "it has no build-id; the report's is " + build_id
                                                : "its build-id " + found + " is not the report's " + build_id);
                continue;
            }
        }
        // Reported under the name from the report, even when the file opened is a copy elsewhere.
        if ((dwfl = report_alone(module, path)) != nullptr)
            break;
    }
    // A null is stored too, so a module that was not found is not searched for again.
    files.opened[key] = dwfl;
    return dwfl;
}

uint64_t file_start_address(module_files& files, std::string const& path)
{
    auto const known = files.start_addresses.find(path);
    if (known != files.start_addresses.end())
        return known->second;
    uint64_t start = 0;
    int const fd = cs::open_regular_file(path.c_str());
    if (fd >= 0) {
        if (Elf* const elf = elf_begin(fd, ELF_C_READ, nullptr)) {
            size_t count = 0;
            if (elf_getphdrnum(elf, &count) == 0) {
                for (size_t i = 0; i < count; ++i) {
                    GElf_Phdr header;
                    if (gelf_getphdr(elf, static_cast<int>(i), &header) != nullptr && header.p_type == PT_LOAD) {
                        // The first PT_LOAD decides: p_vaddr 0x401000 at p_offset 0x1000 gives
                        // 0x400000, while a shared object with both at 0 gives 0.
                        start = header.p_vaddr - header.p_offset;
                        break;
                    }
                }
            }
            elf_end(elf);
        }
        close(fd);
    }
    // A file that cannot be opened or read is remembered as 0, the same answer as for a
    // position-independent one.
    files.start_addresses[path] = start;
    return start;
}

} // namespace callsnap_symbolize
