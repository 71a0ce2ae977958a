#include "format/frame_kind.h"

#include <string.h>

namespace zelnor {
namespace callsnap {
namespace format {

namespace {

bool starts_with(char const* text, char const* prefix) noexcept
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

bool contains(std::string const& text, char const* part) noexcept
{
    return text.find(part) != std::string::npos;
}

char const* base_name(std::string const& path) noexcept
{
    size_t const slash = path.rfind('/');
    return path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
}

// The C++ runtime, the C library, the unwinder and the loader, by their
// files' names ("libstdc++.so.6.0.30", "libc.so.6",
// "ld-linux-x86-64.so.2"), the kernel's vDSO and the sanitizers' runtimes.
bool runtime_module(char const* name) noexcept
{
    static char const* const prefixes[] = {
        "libstdc++.so", "libc++.so", "libc++abi.so", "libc.so", "libm.so", "libgcc_s.so", "libpthread.so",
        "libdl.so", "librt.so", "libunwind.so", "libmvec.so", "ld-linux", "ld-musl", "linux-vdso", "linux-gate",
        "[vdso]",
        // The sanitizers' runtimes stand between the program and the C
        // library's calls they intercept.
        "libasan.so", "libtsan.so", "libubsan.so", "liblsan.so", "libhwasan.so",
    };
    for (char const* prefix : prefixes) {
        if (starts_with(name, prefix))
            return true;
    }
    return false;
}

// Headers of the C++ library (any compiler's: "/usr/include/c++/12/",
// "/usr/lib/llvm-14/include/c++/v1/") and of the C library.
bool runtime_header(std::string const& file) noexcept
{
    if (contains(file, "/include/c++/"))
        return true;
    if (!starts_with(file.c_str(), "/usr/include/"))
        return false;
    char const* const rest = file.c_str() + strlen("/usr/include/");
    return strchr(rest, '/') == nullptr || contains(file, "/bits/") || contains(file, "/sys/")
        || contains(file, "/gnu/") || contains(file, "/asm");
}

// Code of other packages compiled into the program: their headers and the
// sources distributions ship to be built in (GoogleTest's, say).
bool other_package_source(std::string const& file) noexcept
{
    return starts_with(file.c_str(), "/usr/include/") || starts_with(file.c_str(), "/usr/src/")
        || starts_with(file.c_str(), "/usr/local/include/");
}

// Without a source file, the name tells runtime code linked into the
// program: the start files, the personality routine, template code of the
// C++ library built without debug information.
bool runtime_name(std::string const& function) noexcept
{
    static char const* const prefixes[] = {
        "std::", "__gnu_cxx::", "__cxxabiv1::", "__cxa_", "__gxx_", "_Unwind_", "__libc_", "_start", "_init", "_fini",
        "__static_initialization_and_destruction", "__do_global",
    };
    for (char const* prefix : prefixes) {
        if (starts_with(function.c_str(), prefix))
            return true;
    }
    // A demangled template function names its return type first.
    size_t const space = function.find(' ');
    return space != std::string::npos && function.find('(') > space
        && (starts_with(function.c_str() + space + 1, "std::") || starts_with(function.c_str() + space + 1, "__gnu_cxx::"));
}

bool callsnap_code(char const* module_name, symbols::source_place const& place) noexcept
{
    return starts_with(module_name, "libzelnor_callsnap_") || starts_with(place.function.c_str(), "zelnor::callsnap::")
        || starts_with(place.function.c_str(), "zelnor_callsnap_") || contains(place.file, "/include/zelnor/callsnap/");
}

// Objects of the system's library directories that are not the runtime.
bool system_library(std::string const& module) noexcept
{
    static char const* const prefixes[] = {"/lib/", "/lib32/", "/lib64/", "/usr/lib/", "/usr/lib32/", "/usr/lib64/"};
    for (char const* prefix : prefixes) {
        if (starts_with(module.c_str(), prefix))
            return true;
    }
    return false;
}

} // namespace

frame_kind kind_of_place(std::string const& module, symbols::source_place const& place) noexcept
{
    if (module.empty() && place.function.empty() && place.file.empty())
        return frame_kind::unknown;
    char const* const name = base_name(module);
    if (callsnap_code(name, place))
        return frame_kind::callsnap;
    if (runtime_module(name) || (place.file.empty() ? runtime_name(place.function) : runtime_header(place.file)))
        return frame_kind::standard_library;
    if (other_package_source(place.file) || system_library(module))
        return frame_kind::other_library;
    return frame_kind::program;
}

frame_kind kind_of_frame(symbols::frame_symbols const& known) noexcept
{
    if (known.places.empty())
        return kind_of_place(known.module, symbols::source_place());
    return kind_of_place(known.module, known.places.front());
}

} // namespace format
} // namespace callsnap
} // namespace zelnor
