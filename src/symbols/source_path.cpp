/*
 * Joins a relative name to the compile directory, splits the result at slashes into a stack of
 * components that ".." pops, and writes the stack back with single slashes.
 */
#include "symbols/source_path.h"

#include <string.h>

#include <vector>

namespace zelnor {
namespace callsnap {
namespace symbols {

std::string source_path(char const* file, char const* compile_dir)
{
    if (file == nullptr || *file == '\0')
        return std::string();
    std::string joined;
    size_t const dir_length = compile_dir != nullptr ? strlen(compile_dir) : 0;
    // The slash after the prefix must match too: "src2/a.c" is not already under "src".
    bool const joined_already
        = dir_length > 0 && strncmp(file, compile_dir, dir_length) == 0 && file[dir_length] == '/';
    if (file[0] != '/' && dir_length > 0 && !joined_already) {
        joined = compile_dir;
        joined += '/';
    }
    joined += file;

    bool const absolute = joined[0] == '/';
    std::vector<std::string> parts;
    for (size_t at = 0; at < joined.size();) {
        size_t end = joined.find('/', at);
        if (end == std::string::npos)
            end = joined.size();
        std::string part = joined.substr(at, end - at);
        at = end + 1;
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            // In "a/../../b" the first ".." removes "a"; the second finds nothing to remove and is
            // kept, giving "../b". A kept ".." is not popped by a later one.
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!absolute)
                parts.push_back(std::move(part)); // above where the name starts: kept
            continue;                             // above the root: the root
        }
        parts.push_back(std::move(part));
    }

    std::string out = absolute ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0)
            out += '/';
        out += parts[i];
    }
    // A relative name that cancels out, such as "a/..", becomes ".", so an empty result only ever
    // means no file.
    return out.empty() ? "." : out;
}

} // namespace symbols
} // namespace callsnap
} // namespace zelnor
