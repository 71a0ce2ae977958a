// Source file names as a unit's line table gives them, written one way.
#ifndef CALLSNAP_SYMBOLS_SOURCE_PATH_H
#define CALLSNAP_SYMBOLS_SOURCE_PATH_H

#include <string>

namespace zelnor {
namespace callsnap {
namespace symbols {

// `file` taken from `compile_dir` when it is relative (as addr2line and
// debuggers read it; null or empty: no directory), then written without
// "." components, doubled slashes, a trailing slash or "x/.." pairs. A
// relative name that already starts with a relative `compile_dir` is not
// joined again: libdw writes the names of DWARF 5's directory 0, the
// compile directory itself, joined to it ("./stdlib/msort.c" in
// "./stdlib"). By the text alone: no file is looked at, so a "dir/.." whose
// dir is a symbolic link reads as the directory the text names. A relative
// name that stays relative keeps its leading ".." components; "/.." is "/".
// Empty for an empty or null file. Throws std::bad_alloc only.
std::string source_path(char const* file, char const* compile_dir);

} // namespace symbols
} // namespace callsnap
} // namespace zelnor

#endif
