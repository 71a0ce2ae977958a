#include "symbols/dwarf_bytes.h"

#include <gelf.h>
#include <string.h>

namespace zelnor {
namespace callsnap {
namespace symbols {

debug_sections find_debug_sections(Elf* elf)
{
    debug_sections out;
    size_t names = 0;
    char const* const ident = elf != nullptr ? elf_getident(elf, nullptr) : nullptr;
    if (ident == nullptr || ident[EI_DATA] != ELFDATA2LSB || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
        || elf_getshdrstrndx(elf, &names) != 0)
        return out;
    struct wanted {
        char const* name;
        byte_span* span;
    } const sections[] = {
        {".debug_info", &out.info},           {".debug_abbrev", &out.abbrev},
        {".debug_line", &out.line},           {".debug_line_str", &out.line_str},
        {".debug_str", &out.str},             {".debug_ranges", &out.ranges},
        {".debug_rnglists", &out.rnglists},   {".debug_info.dwo", &out.info},
        {".debug_abbrev.dwo", &out.abbrev},   {".debug_str.dwo", &out.str},
    };
    for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
        GElf_Shdr header;
        char const* const name =
            gelf_getshdr(scn, &header) != nullptr ? elf_strptr(elf, names, header.sh_name) : nullptr;
        if (name == nullptr || strncmp(name, ".debug_", 7) != 0)
            continue;
        // A package's units take their abbreviations and strings at offsets
        // its index adds; read as they lie, they would be wrong.
        if (strcmp(name, ".debug_cu_index") == 0 || strcmp(name, ".debug_tu_index") == 0)
            return debug_sections();
        for (wanted const& w : sections) {
            if (strcmp(name, w.name) != 0)
                continue;
            Elf_Data* const data = (header.sh_flags & SHF_COMPRESSED) == 0 ? elf_getdata(scn, nullptr) : nullptr;
            if (data != nullptr && data->d_buf != nullptr) {
                w.span->begin = static_cast<uint8_t const*>(data->d_buf);
                w.span->end = w.span->begin + data->d_size;
            }
        }
    }
    out.usable = true;
    return out;
}

} // namespace symbols
} // namespace callsnap
} // namespace zelnor
