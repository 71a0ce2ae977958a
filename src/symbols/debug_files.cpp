// Separate debug files, looked up only on this machine, by build-id and by
// debug link, where the distribution puts them: a trace never waits on a
// debuginfod server.
#include "symbols/debug_files.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace zelnor {
namespace callsnap {
namespace symbols {
namespace {

// The resolver's tests build their own tree of debug files.
#ifndef CALLSNAP_DEBUG_ROOT
#define CALLSNAP_DEBUG_ROOT "/usr/lib/debug"
#endif
char const debug_root[] = CALLSNAP_DEBUG_ROOT;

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

} // namespace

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

} // namespace symbols
} // namespace callsnap
} // namespace zelnor
