// Where libdwfl finds an object's separate debug file.
#ifndef CALLSNAP_SYMBOLS_DEBUG_FILES_H
#define CALLSNAP_SYMBOLS_DEBUG_FILES_H

#include <elfutils/libdwfl.h>

namespace zelnor {
namespace callsnap {
namespace symbols {

// A find_debuginfo callback: the debug file of `module` by its build-id
// under /usr/lib/debug/.build-id, else by its debug link beside the object,
// in its .debug directory or under /usr/lib/debug. Returns an open
// descriptor and sets *found to its malloc'd path, or returns -1.
int find_debug_file(Dwfl_Module* module, void** user_data, char const* module_name, Dwarf_Addr base,
                    char const* object_path, char const* debug_link, GElf_Word debug_link_crc,
                    char** found) noexcept;

} // namespace symbols
} // namespace callsnap
} // namespace zelnor

#endif
