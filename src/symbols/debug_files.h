// Where libdwfl finds an object's separate debug file, and whether a file
// found there belongs to the object.
#ifndef CALLSNAP_SYMBOLS_DEBUG_FILES_H
#define CALLSNAP_SYMBOLS_DEBUG_FILES_H

#include <elfutils/libdwfl.h>
#include <stdint.h>

#include <string>

namespace zelnor {
namespace callsnap {
namespace symbols {

// A find_debuginfo callback: the debug file of `module` by its build-id
// under /usr/lib/debug/.build-id, else by its debug link beside the object,
// in its .debug directory or under /usr/lib/debug. A file is taken only when
// it fits (debug_file_fits). Returns an open descriptor and sets *found to
// its malloc'd path, or returns -1.
int find_debug_file(Dwfl_Module* module, void** user_data, char const* module_name, Dwarf_Addr base,
                    char const* object_path, char const* debug_link, GElf_Word debug_link_crc,
                    char** found) noexcept;

// Opens `path` for reading only when it is a regular file: a FIFO or a
// device named by a module path or a debug link would block or feed us
// anything. -1 otherwise.
int open_regular_file(char const* path) noexcept;

// What a debug file must match: the module's build-id (hex), or, for a
// module without one, the CRC its debug link carries.
struct debug_file_key {
    std::string build_id;
    bool crc_known = false;
    uint32_t crc = 0;
};

debug_file_key key_of(Dwfl_Module* module, char const* debug_link, GElf_Word debug_link_crc);

// Whether the file open at `fd` is the debug file the key names; else
// `why` says how it differs (a stale debug file from another build gives
// wrong names, files and lines).
bool debug_file_fits(int fd, debug_file_key const& key, std::string& why);

// The build-id of the ELF file open at `fd`, in hex; empty when it has
// none or is no ELF file.
std::string build_id_of_file(int fd);

// Told of each debug file refused, with why; none by default (the library
// does not write to a program's standard error for this).
using refusal_note = void (*)(std::string const& path, std::string const& why);
void set_refusal_note(refusal_note note) noexcept;

} // namespace symbols
} // namespace callsnap
} // namespace zelnor

#endif
