/*
 * Opens one ELF file in a private libdwfl session, collects addresses from its symbol table, names
 * them through sym::describe under a chosen CALLSNAP_INDEX_DIR, and compares two such runs. The
 * scoped types undo their work on destruction: the directory is deleted, the variable restored,
 * the session ended. That variable is shared by the whole process, so scopes must nest and the
 * session belongs inside the scope that sets it.
 */
#include "index_support.h"

#include <fcntl.h>
#include <ftw.h>
#include <link.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "index/module_index.h"
#include "symbols/debug_files.h"
#include "symbols/describe.h"
#include "symbols/units.h"

namespace ix = zelnor::callsnap::index;
namespace sym = zelnor::callsnap::symbols;

namespace index_support {
namespace {

int no_object_file(Dwfl_Module*, void**, char const*, Dwarf_Addr, char**, Elf**)
{
    return -1;
}

// The null section-address callback matters only for relocatable objects, so modules here have to
// be linked files.
Dwfl_Callbacks const callbacks = {no_object_file, sym::find_debug_file, nullptr, nullptr};

int remove_entry(char const* path, struct stat const*, int, FTW*)
{
    chmod(path, 0700); // a test may leave a directory read-only
    return remove(path);
}

} // namespace

temporary_directory::temporary_directory()
{
    char const* const tmp = getenv("TMPDIR");
    // A relative or empty TMPDIR falls back to /tmp. mkdtemp fills in the X's in place, and path
    // stays empty if it fails, which callers can test.
    std::string pattern = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/callsnap-index-XXXXXX";
    if (mkdtemp(&pattern[0]) != nullptr)
        path = pattern;
}

temporary_directory::~temporary_directory()
{
    if (!path.empty()) {
        // The top directory must be opened up before the walk: with FTW_DEPTH, remove_entry
        // reaches it only after its contents. That order also lets remove find each directory
        // empty, and FTW_PHYS keeps the walk from following symbolic links out of the tree.
        chmod(path.c_str(), 0700);
        nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    }
}

index_directory_scope::index_directory_scope(char const* value)
{
    char const* const old = getenv("CALLSNAP_INDEX_DIR");
    // Kept apart from saved so that a variable set to an empty string is restored as such, not
    // unset.
    had = old != nullptr;
    saved = had ? old : "";
    if (value != nullptr)
        setenv("CALLSNAP_INDEX_DIR", value, 1);
    else
        unsetenv("CALLSNAP_INDEX_DIR");
}

index_directory_scope::~index_directory_scope()
{
    if (had)
        setenv("CALLSNAP_INDEX_DIR", saved.c_str(), 1);
    else
        unsetenv("CALLSNAP_INDEX_DIR");
}

module_session::module_session(std::string const& path)
{
    dwfl = dwfl_begin(&callbacks);
    if (dwfl == nullptr)
        return;
    dwfl_report_begin(dwfl);
    // With descriptor -1 libdwfl opens the path itself. Base 0 with the last argument true keeps
    // the linked addresses; module stays null if the file can't be reported.
    module = dwfl_report_elf(dwfl, path.c_str(), path.c_str(), -1, 0, true);
    dwfl_report_end(dwfl, nullptr, nullptr);
}

module_session::~module_session()
{
    if (dwfl == nullptr)
        return;
    // Must precede dwfl_end, which frees the session passed here.
    sym::forget_all_units(dwfl);
    dwfl_end(dwfl);
}

std::string this_program()
{
    char program[4096];
    // readlink adds no terminator, so the string is built from the returned length.
    ssize_t const n = readlink("/proc/self/exe", program, sizeof program - 1);
    return n > 0 ? std::string(program, static_cast<size_t>(n)) : std::string();
}

std::string loaded_object(char const* base)
{
    struct search {
        char const* base;
        std::string path;
    } found{base, std::string()};
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto& s = *static_cast<search*>(data);
            char const* const slash = info->dlpi_name != nullptr ? strrchr(info->dlpi_name, '/') : nullptr;
            if (slash != nullptr && strcmp(slash + 1, s.base) == 0)
                s.path = info->dlpi_name;
            // Zero continues the iteration, so the last match wins. The whole last path component
            // must equal base, and names without a slash are skipped.
            return 0;
        },
        &found);
    char resolved[4096];
    return !found.path.empty() && realpath(found.path.c_str(), resolved) != nullptr ? std::string(resolved)
                                                                                     : found.path;
}

std::string build_id_hex(Dwfl_Module* module)
{
    unsigned char const* bits = nullptr;
    GElf_Addr where = 0;
    int const length = dwfl_module_build_id(module, &bits, &where);
    std::string out;
    char digits[3];
    for (int i = 0; i < length; ++i) {
        snprintf(digits, sizeof digits, "%02x", bits[i]);
        out += digits;
    }
    return out;
}

std::string build_id_bytes(Dwfl_Module* module)
{
    unsigned char const* bits = nullptr;
    GElf_Addr where = 0;
    int const length = dwfl_module_build_id(module, &bits, &where);
    // Build-id bytes may include zeros, hence the explicit length.
    return length > 0 ? std::string(reinterpret_cast<char const*>(bits), static_cast<size_t>(length)) : std::string();
}

answers describe_all(std::string const& path, std::vector<uint64_t> const& addresses, char const* directory)
{
    // Declared before the session so that it is destroyed after it: the session closes while the
    // chosen directory is still in force.
    index_directory_scope const chosen(directory);
    module_session const session(path);
    answers out;
    out.reserve(addresses.size());
    for (uint64_t const address : addresses)
        out.push_back(sym::describe(session.dwfl, static_cast<uintptr_t>(address + 1)).places);
    // As the resolver does once a trace is named, without its time bound.
    ix::write_pending_indexes(session.dwfl, ix::fill_deadline::max());
    return out;
}

namespace {

std::string text_of(std::vector<sym::source_place> const& places)
{
    std::string text;
    for (sym::source_place const& place : places)
        text += "[" + place.function + " | " + place.file + ":" + std::to_string(place.line) + "]";
    return text.empty() ? "(nothing)" : text;
}

} // namespace

void expect_same(answers const& expected, answers const& actual, std::vector<uint64_t> const& addresses,
                 char const* what)
{
    // Returns at once on a mismatch, which keeps actual[i] in range below.
    ASSERT_EQ(expected.size(), actual.size());
    int shown = 0;
    size_t differing = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        if (text_of(expected[i]) == text_of(actual[i]))
            continue;
        ++differing;
        if (shown++ < 5)
            ADD_FAILURE() << what << " at 0x" << std::hex << addresses[i] << std::dec << ":\n  without the index "
                          << text_of(expected[i]) << "\n  with it           " << text_of(actual[i]);
    }
    EXPECT_EQ(differing, 0u) << what << ": of " << expected.size() << " addresses";
}

std::vector<uint64_t> function_addresses(std::string const& path)
{
    module_session const session(path);
    std::vector<uint64_t> out;
    int const count = session.module != nullptr ? dwfl_module_getsymtab(session.module) : 0;
    // Entry 0 is the reserved null symbol; a failed lookup gives -1 and no iterations.
    for (int i = 1; i < count; ++i) {
        GElf_Sym symbol;
        GElf_Addr value = 0;
        char const* const name = dwfl_module_getsym_info(session.module, i, &symbol, &value, nullptr, nullptr, nullptr);
        // Value 0 would wrap at value - 1. A function at 0x1000 of size 0x20 yields 0xfff, 0x1000,
        // 0x1010 and 0x101f; aliases repeat them.
        if (name == nullptr || GELF_ST_TYPE(symbol.st_info) != STT_FUNC || symbol.st_size < 2 || value == 0)
            continue;
        out.push_back(value - 1);
        out.push_back(value);
        out.push_back(value + symbol.st_size / 2);
        out.push_back(value + symbol.st_size - 1);
    }
    return out;
}

std::vector<unsigned char> read_file(std::string const& path)
{
    std::ifstream file(path, std::ios::binary);
    // A file that can't be opened gives an empty vector.
    return std::vector<unsigned char>{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void write_file(std::string const& path, std::vector<unsigned char> const& bytes)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

} // namespace index_support
