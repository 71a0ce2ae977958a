// The parsers take any text: each reads only inside the string it is given,
// and says what it did not understand rather than guessing.
#include "report_line.h"

namespace callsnap_symbolize {
namespace {

// Turns one line of text into a report_line or a maps_line, keeping no state between calls. A
// cursor walks the string from the left, and the small readers move it past what they accept.
// parse_report_line takes the frame number, address and "pc" marker this way, then leaves the rest
// to read_module, which searches from the right because a path may hold spaces. The cursor only
// refers to the text, so the string must outlive it. At the end peek gives '\0', which matches no
// digit or blank and so stops the readers' loops.
struct cursor {
    std::string const& text;
    size_t at;

    bool done() const { return at >= text.size(); }
    char peek() const { return done() ? '\0' : text[at]; }
};

void skip_spaces(cursor& c)
{
    while (c.peek() == ' ' || c.peek() == '\t')
        ++c.at;
}

int hex_digit(char ch)
{
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return -1;
}

// Hex digits, with or without "0x"; false when there are none or more than
// 16 (no address is that long).
bool read_hex(cursor& c, uint64_t& value, bool prefix_required)
{
    size_t const start = c.at;
    if (c.text.compare(c.at, 2, "0x") == 0 || c.text.compare(c.at, 2, "0X") == 0)
        c.at += 2;
    else if (prefix_required)
        return false;
    size_t digits = 0;
    value = 0;
    // Each digit shifts in four bits: "1f" gives 1, then 0x1f. A 17th digit pushes the top bits
    // out, but the count below rejects that value.
    for (int d; (d = hex_digit(c.peek())) >= 0; ++c.at, ++digits)
        value = value << 4 | static_cast<uint64_t>(d);
    if (digits == 0 || digits > 16) {
        // A failed read consumes nothing, not even the "0x", though value has already been
        // overwritten.
        c.at = start;
        return false;
    }
    return true;
}

bool read_decimal(cursor& c, size_t& value)
{
    size_t digits = 0;
    value = 0;
    // Nineteen nines still fit in 64 bits. A 20th digit stays unread and makes the result false.
    for (; c.peek() >= '0' && c.peek() <= '9' && digits < 19; ++c.at, ++digits)
        value = value * 10 + static_cast<size_t>(c.peek() - '0');
    return digits > 0 && !(c.peek() >= '0' && c.peek() <= '9');
}

bool at_word(cursor const& c, char const* word)
{
    std::string const w(word);
    if (c.text.compare(c.at, w.size(), w) != 0)
        return false;
    // The word must end at a blank or the end of the text: "in" matches "in main" but not "inner".
    size_t const after = c.at + w.size();
    return after == c.text.size() || c.text[after] == ' ' || c.text[after] == '\t';
}

report_line malformed(report_line line, char const* why)
{
    line.kind = line_kind::malformed;
    line.error = why;
    return line;
}

// "PATH+0xOFFSET [build-id HEX]" to the end of the line. The path may hold
// spaces: it ends at the last "+0x" before " build-id " or the end.
report_line read_module(report_line line, std::string const& text, size_t at)
{
    size_t end = text.size();
    while (end > at && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r'))
        --end;
    size_t const id = text.rfind(" build-id ", end);
    size_t module_end = end;
    if (id != std::string::npos && id >= at) {
        module_end = id;
        for (size_t i = id + 10; i < end; ++i) {
            int const d = hex_digit(text[i]);
            if (d < 0)
                return malformed(line, "the build-id is not hex");
            line.build_id += "0123456789abcdef"[d];
        }
        if (line.build_id.empty() || line.build_id.size() % 2 != 0 || line.build_id.size() > 128)
            return malformed(line, "the build-id has no whole bytes");
    }
    size_t const plus = text.rfind("+0x", module_end);
    if (plus == std::string::npos || plus <= at)
        return malformed(line, "no module+0xoffset");
    cursor c{text, plus + 1};
    if (!read_hex(c, line.offset, true) || c.at != module_end)
        return malformed(line, "the offset is not hex");
    line.module = text.substr(at, plus - at);
    // "[vdso]": the kernel's, with no file to read, named only by build-id.
    if (line.module[0] != '/' && line.module != "[vdso]")
        return malformed(line, "the module is not an absolute path");
    line.kind = line_kind::frame;
    return line;
}

} // namespace

report_line parse_report_line(std::string const& text)
{
    report_line line;
    cursor c{text, 0};
    skip_spaces(c);
    if (c.peek() == '#') {
        ++c.at;
        if (!read_decimal(c, line.number))
            return line; // "#include", a comment: not a frame
        skip_spaces(c);
        if (!read_hex(c, line.address, true))
            return report_line(); // "#12 is a count": text
        line.numbered = true;
    } else if (!read_hex(c, line.address, true)) {
        return line; // words such as "add", "beef" or "2024" are text
    }
    if (!c.done() && c.peek() != ' ' && c.peek() != '\t' && c.peek() != '\r')
        return line.numbered ? malformed(line, "the address is not hex") : line;
    skip_spaces(c);
    if (at_word(c, "pc")) {
        line.exact = true;
        c.at += 2;
        skip_spaces(c);
    }
    if (c.done() || c.peek() == '\r') {
        line.kind = line_kind::frame;
        return line;
    }
    if (!line.numbered)
        return line; // a number and then words: not a frame line
    if (at_word(c, "in")) {
        line.kind = line_kind::named;
        return line;
    }
    return read_module(line, text, c.at);
}

bool parse_maps_line(std::string const& text, maps_line& out)
{
    cursor c{text, 0};
    if (!read_hex(c, out.start, false) || c.peek() != '-')
        return false;
    ++c.at;
    // An empty range, start equal to end, is accepted. On any false return, out may be partly
    // filled.
    if (!read_hex(c, out.end, false) || c.peek() != ' ' || out.end < out.start)
        return false;
    skip_spaces(c);
    for (int i = 0; i < 4 && !c.done() && c.peek() != ' '; ++i)
        ++c.at; // perms
    skip_spaces(c);
    if (!read_hex(c, out.offset, false))
        return false;
    skip_spaces(c);
    while (!c.done() && c.peek() != ' ')
        ++c.at; // dev
    skip_spaces(c);
    size_t inode = 0;
    // The inode is read only to check the line's shape; its value is dropped.
    if (!read_decimal(c, inode))
        return false;
    skip_spaces(c);
    // Takes the whole remainder, so spaces inside a path survive; with nothing left, the path is
    // empty.
    out.path = text.substr(c.at);
    while (!out.path.empty() && (out.path.back() == '\r' || out.path.back() == ' '))
        out.path.pop_back();
    return true;
}

} // namespace callsnap_symbolize
