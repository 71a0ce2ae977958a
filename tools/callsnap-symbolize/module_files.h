// The files behind the modules a report names: the module itself when it
// is still there with the same build-id, else a debug file with that
// build-id; and its separate debug file.
#ifndef CALLSNAP_SYMBOLIZE_MODULE_FILES_H
#define CALLSNAP_SYMBOLIZE_MODULE_FILES_H

#include <elfutils/libdwfl.h>
#include <stdint.h>

#include <map>
#include <string>
#include <vector>

namespace callsnap_symbolize {

struct search_places {
    std::vector<std::string> debug_dirs; // named by the user, searched first
    bool debuginfod = false;             // only when asked: never wait on the network by default
};

struct module_files {
    search_places places;
    std::map<std::string, Dwfl*> opened; // by path and build-id; null when no file fits
    std::map<std::string, uint64_t> start_addresses;

    explicit module_files(search_places chosen);
    ~module_files();
    module_files(module_files const&) = delete;
    module_files& operator=(module_files const&) = delete;
};

// The module alone, reported at its own addresses (load bias 0), or null
// when no file with its build-id (when given) is found. Files are only read.
Dwfl* dwfl_for(module_files& files, std::string const& module, std::string const& build_id);

// The address the module's file offset 0 is linked at (0 for shared objects
// and position-independent programs).
uint64_t file_start_address(module_files& files, std::string const& path);

} // namespace callsnap_symbolize

#endif
