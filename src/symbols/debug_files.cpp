// Separate debug files, looked up only on this machine, by build-id and by
// debug link, where the distribution puts them: a trace never waits on a
// debuginfod server. A file is used only when its build-id (or, for a
// module without one, its CRC) matches: a debug file left from an older
// build would name the wrong functions, files and lines.
#include "symbols/debug_files.h"

#include <elfutils/libdwelf.h>
#include <fcntl.h>
#include <gelf.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelnor {
namespace callsnap {
namespace symbols {
namespace {

// The resolver's tests build their own tree of debug files.
#ifndef CALLSNAP_DEBUG_ROOT
#define CALLSNAP_DEBUG_ROOT "/usr/lib/debug"
#endif
char const debug_root[] = CALLSNAP_DEBUG_ROOT;

refusal_note current_note = nullptr;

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

// The CRC-32 of the GNU debug link (the zlib one) over the whole file.
bool crc_of_file(int fd, uint32_t& crc)
{
    static uint32_t table[256];
    if (table[1] == 0) {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) != 0 ? 0xedb88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
    }
    uint32_t c = 0xffffffffu;
    unsigned char buffer[65536];
    off_t at = 0;
    for (;;) {
        ssize_t const n = pread(fd, buffer, sizeof buffer, at);
        if (n < 0)
            return false;
        if (n == 0)
            break;
        for (ssize_t i = 0; i < n; ++i)
            c = table[(c ^ buffer[i]) & 0xff] ^ (c >> 8);
        at += n;
    }
    crc = c ^ 0xffffffffu;
    return true;
}

int open_candidate(std::string const& path, char const* object_path, debug_file_key const& key, char** found)
{
    if (object_path != nullptr && path == object_path)
        return -1;
    int const fd = open_regular_file(path.c_str());
    if (fd < 0)
        return -1;
    std::string why;
    if (!debug_file_fits(fd, key, why)) {
        if (current_note != nullptr)
            current_note(path, why);
        close(fd);
        return -1;
    }
    *found = strdup(path.c_str());
    return fd;
}

} // namespace

int open_regular_file(char const* path) noexcept
{
    // stat first: opening a device can act on it (a tape rewinds).
    struct stat status;
    if (stat(path, &status) != 0 || !S_ISREG(status.st_mode))
        return -1;
    // Non-blocking, should it have been swapped for a FIFO meanwhile.
    int const fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return -1;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

debug_file_key key_of(Dwfl_Module* module, char const* debug_link, GElf_Word debug_link_crc)
{
    debug_file_key key;
    unsigned char const* id = nullptr;
    GElf_Addr id_address = 0;
    int const id_size = module != nullptr ? dwfl_module_build_id(module, &id, &id_address) : 0;
    if (id_size > 0)
        key.build_id = hex(id, static_cast<size_t>(id_size));
    key.crc_known = key.build_id.empty() && debug_link != nullptr;
    key.crc = debug_link_crc;
    return key;
}

std::string build_id_of_file(int fd)
{
    std::string id;
    elf_version(EV_CURRENT);
    if (Elf* const elf = elf_begin(fd, ELF_C_READ, nullptr)) {
        void const* bytes = nullptr;
        ssize_t const size = dwelf_elf_gnu_build_id(elf, &bytes);
        if (size > 0)
            id = hex(static_cast<unsigned char const*>(bytes), static_cast<size_t>(size));
        elf_end(elf);
    }
    return id;
}

bool debug_file_fits(int fd, debug_file_key const& key, std::string& why)
{
    if (!key.build_id.empty()) {
        std::string const found = build_id_of_file(fd);
        if (found == key.build_id)
            return true;
        why = found.empty() ? "it has no build-id; the module's is " + key.build_id
                            : "its build-id " + found + " is not the module's " + key.build_id;
        return false;
    }
    if (!key.crc_known)
        return true; // nothing to check it by
    uint32_t crc = 0;
    if (!crc_of_file(fd, crc)) {
        why = "it cannot be read";
        return false;
    }
    if (crc == key.crc)
        return true;
    char text[96];
    snprintf(text, sizeof text, "its CRC %08x is not the %08x of the module's debug link", crc, key.crc);
    why = text;
    return false;
}

void set_refusal_note(refusal_note note) noexcept
{
    current_note = note;
}

int find_debug_file(Dwfl_Module* module, void**, char const*, Dwarf_Addr, char const* object_path,
                    char const* debug_link, GElf_Word debug_link_crc, char** found) noexcept
{
    try {
        debug_file_key const key = key_of(module, debug_link, debug_link_crc);
        if (key.build_id.size() > 2) {
            std::string const path = std::string(debug_root) + "/.build-id/" + key.build_id.substr(0, 2) + "/"
                + key.build_id.substr(2) + ".debug";
            int const fd = open_candidate(path, object_path, key, found);
            if (fd >= 0)
                return fd;
        }
        if (debug_link == nullptr || object_path == nullptr)
            return -1;
        if (debug_link[0] == '/')
            return open_candidate(debug_link, object_path, key, found);
        std::string const object(object_path);
        std::string const directory = object.substr(0, object.rfind('/') + 1);
        for (std::string const& path : {directory + debug_link, directory + ".debug/" + debug_link,
                                        debug_root + directory + debug_link}) {
            int const fd = open_candidate(path, object_path, key, found);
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
