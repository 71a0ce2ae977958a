#include "format/source_lines.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelnor {
namespace callsnap {
namespace format {

namespace {

// Sources larger than this are not read for a trace.
constexpr off_t largest_source = 16 << 20;

// Only a regular file is read: a path from debug information may name a
// FIFO or a device, and reading those could block or never end.
std::vector<std::string> read_lines(std::string const& path)
{
    std::vector<std::string> lines;
    int const fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return lines;
    struct stat about;
    if (fstat(fd, &about) != 0 || !S_ISREG(about.st_mode) || about.st_size > largest_source) {
        close(fd);
        return lines;
    }
    std::string text;
    char chunk[8192];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0)
        text.append(chunk, static_cast<size_t>(n));
    close(fd);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        size_t cut = end;
        if (cut > start && text[cut - 1] == '\r')
            --cut;
        lines.emplace_back(text, start, cut - start);
        start = end + 1;
    }
    return lines;
}

} // namespace

void append_source_lines(std::string& out, source_cache& files, std::string const& file, size_t line, unsigned around)
{
    if (file.empty() || line == 0 || around == 0)
        return;
    auto found = files.find(file);
    if (found == files.end())
        found = files.emplace(file, read_lines(file)).first;
    std::vector<std::string> const& lines = found->second;
    if (line > lines.size())
        return;
    size_t const first = line > around ? line - around : 1;
    size_t const last = line + around < lines.size() ? line + around : lines.size();
    for (size_t n = first; n <= last; ++n) {
        std::string number = std::to_string(n);
        out += n == line ? "    > " : "      ";
        if (number.size() < 5)
            out.append(5 - number.size(), ' ');
        out += number;
        out += " | ";
        out += lines[n - 1];
        out += '\n';
    }
}

} // namespace format
} // namespace callsnap
} // namespace zelnor
