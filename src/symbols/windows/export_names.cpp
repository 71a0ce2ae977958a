// DbgHelp gives exported names a size of one byte under Wine, so it finds
// none for an address inside the function; the export table answers the
// same way on every system.
#include "symbols/windows/export_names.h"

namespace zelnor {
namespace callsnap {
namespace symbols {

namespace {

char const* read_exports(DWORD64 base, DWORD64 address)
{
    auto const* const image = reinterpret_cast<unsigned char const*>(base);
    auto const* const dos = reinterpret_cast<IMAGE_DOS_HEADER const*>(image);
    if (dos->e_magic != IMAGE_DOS_SIGNATURE)
        return nullptr;
    auto const* const nt = reinterpret_cast<IMAGE_NT_HEADERS const*>(image + dos->e_lfanew);
    IMAGE_DATA_DIRECTORY const& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    if (nt->Signature != IMAGE_NT_SIGNATURE || directory.VirtualAddress == 0)
        return nullptr;
    auto const* const exports = reinterpret_cast<IMAGE_EXPORT_DIRECTORY const*>(image + directory.VirtualAddress);
    auto const* const functions = reinterpret_cast<DWORD const*>(image + exports->AddressOfFunctions);
    auto const* const names = reinterpret_cast<DWORD const*>(image + exports->AddressOfNames);
    auto const* const ordinals = reinterpret_cast<WORD const*>(image + exports->AddressOfNameOrdinals);
    DWORD64 const offset = address - base;
    char const* best = nullptr;
    DWORD best_start = 0;
    for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
        if (ordinals[i] >= exports->NumberOfFunctions)
            continue;
        DWORD const start = functions[ordinals[i]];
        // A start inside the export directory is a forwarder's text, no code.
        bool const forwarder = start >= directory.VirtualAddress && start - directory.VirtualAddress < directory.Size;
        if (!forwarder && start <= offset && (best == nullptr || start > best_start)) {
            best = reinterpret_cast<char const*>(image + names[i]);
            best_start = start;
        }
    }
    return best;
}

} // namespace

bool nearest_export(DWORD64 base, DWORD64 address, char* name, size_t size)
{
    // Another thread may unload the module while its table is read.
    __try {
        char const* const found = read_exports(base, address);
        size_t n = 0;
        for (; found != nullptr && found[n] != '\0' && n + 1 < size; ++n)
            name[n] = found[n];
        name[n] = '\0';
        return n > 0;
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        return false;
    }
}

} // namespace symbols
} // namespace callsnap
} // namespace zelnor
