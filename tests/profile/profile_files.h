// Readers for the profile's files, written apart from the library: folded
// lines, a minimal XML tag-balance check, a pprof decoder (gzip -dc, then
// protobuf by hand), and the table of Go's `pprof -top`.
#ifndef CALLSNAP_TEST_PROFILE_FILES_H
#define CALLSNAP_TEST_PROFILE_FILES_H

#include <dirent.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

// Reads in binary mode, so a compressed file comes back byte for byte like a text one. A file that
// cannot be opened gives an empty string and no error, so a caller notices it by the text it fails
// to find.
inline std::string read_file(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The names come without their directory, and sorted, since readdir promises no order. A directory
// that cannot be opened gives an empty list, the same answer as an empty directory.
inline std::vector<std::string> list_directory(std::string const& path)
{
    std::vector<std::string> names;
    if (DIR* const dir = opendir(path.c_str())) {
        while (dirent const* entry = readdir(dir)) {
            std::string const name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Works one level deep: unlink does not remove a directory and rmdir needs an empty one, so a
// subdirectory inside `path` would keep the whole tree in place.
inline void remove_tree(std::string const& path)
{
    for (std::string const& name : list_directory(path))
        unlink((path + "/" + name).c_str());
    rmdir(path.c_str());
}

// Brings lines into a fixed order, so that two files can be compared without regard to the order
// they were written in. Duplicate lines are kept, so a repeated line still counts in the
// comparison.
inline std::vector<std::string> sorted_lines(std::string const& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// The line `main;work;thrower 5` becomes the frames main, work, thrower and the count 5, so the
// throwing function is frames.back().
struct folded_line {
    std::vector<std::string> frames; // outermost first
    unsigned long long count = 0;
};

// `content` is the file's text, or its path when `is_text` is false.
inline std::vector<folded_line> read_folded(std::string const& content, bool is_text = false)
{
    std::vector<folded_line> lines;
    std::istringstream in(is_text ? content : read_file(content));
    for (std::string text; std::getline(in, text);) {
        folded_line line;
        // The count follows the last space, not the first, because a function name can hold spaces
        // itself, as `(anonymous namespace)::f` does. A line without a space is skipped.
        size_t const space = text.rfind(' ');
        if (space == std::string::npos)
            continue;
        // std::stoull throws when no digit follows the space, so a malformed count ends the
        // calling test instead of reading as 0.
        line.count = std::stoull(text.substr(space + 1));
        std::string const stack = text.substr(0, space);
        for (size_t start = 0;;) {
            // For the last frame `end` is npos. The length `end - start` is then far larger than
            // the string, and substr cuts it down to what is left.
            size_t const end = stack.find(';', start);
            line.frames.push_back(stack.substr(start, end - start));
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
        lines.push_back(line);
    }
    return lines;
}

// Tags balance, attributes are quoted, entities are the five XML has or
// numeric ones, and there is one root element.
inline bool xml_is_well_formed(std::string const& text, std::string* problem)
{
    // The names of the elements entered and not yet closed, innermost last. An end tag has to
    // match the back of this stack, and the stack has to be empty when the text ends.
    std::vector<std::string> open;
    int roots = 0;
    for (size_t at = 0; at < text.size();) {
        if (text[at] == '&') {
            size_t const end = text.find(';', at);
            // With `&amp;` at 10, `end` is 14 and the entity is the 3 characters from 11. Without
            // a closing `;` the entity is left empty and fails the check below, so `end + 1` is
            // computed from a real position.
            std::string const entity = end == std::string::npos ? "" : text.substr(at + 1, end - at - 1);
            if (entity != "amp" && entity != "lt" && entity != "gt" && entity != "quot" && entity != "apos"
                && entity.rfind("#", 0) != 0) {
                *problem = "bad entity at " + std::to_string(at);
                return false;
            }
            at = end + 1;
            continue;
        }
        if (text[at] != '<') {
            if (open.empty() && !isspace(static_cast<unsigned char>(text[at]))) {
                *problem = "text outside the root at " + std::to_string(at);
                return false;
            }
            ++at;
            continue;
        }
        size_t end = at + 1;
        // Holds the quote character that opened the current attribute value, or 0 outside one.
        // Inside a value a `>` does not end the tag, and the other kind of quote is plain text.
        char quote = 0;
        for (; end < text.size() && (quote != 0 || text[end] != '>'); ++end) {
            if (quote == 0 && (text[end] == '"' || text[end] == '\''))
                quote = text[end];
            else if (quote != 0 && text[end] == quote)
                quote = 0;
            else if (quote == 0 && text[end] == '<') {
                *problem = "'<' inside a tag at " + std::to_string(end);
                return false;
            }
        }
        // Reached with `end` at the end of the text when no `>` came, or when an attribute's quote
        // was left open and swallowed the rest.
        if (end >= text.size()) {
            *problem = "unterminated tag at " + std::to_string(at);
            return false;
        }
        std::string const tag = text.substr(at + 1, end - at - 1);
        at = end + 1;
        // In the short returns of this function the assignment binds tighter than the comma: the
        // message is stored first, then false is returned.
        if (tag.empty())
            return *problem = "empty tag", false;
        // The XML declaration, a DOCTYPE and the like open no element, so they touch neither the
        // stack nor the count of roots.
        if (tag[0] == '?' || tag[0] == '!')
            continue;
        if (tag[0] == '/') {
            if (open.empty() || open.back() != tag.substr(1)) {
                *problem = "</" + tag.substr(1) + "> closes " + (open.empty() ? "nothing" : "<" + open.back() + ">");
                return false;
            }
            open.pop_back();
            continue;
        }
        // The name ends at the first blank or slash, so `rect x="1"/` and `rect/` both give
        // `rect`.
        std::string const name = tag.substr(0, tag.find_first_of(" \t\n/"));
        if (open.empty())
            ++roots;
        // A self-closing tag is not pushed, as no end tag will pop it. At the top level it has
        // still been counted as a root.
        if (tag.back() != '/')
            open.push_back(name);
    }
    if (!open.empty())
        return *problem = "<" + open.back() + "> never closed", false;
    if (roots != 1)
        return *problem = std::to_string(roots) + " root elements", false;
    return true;
}

// --- pprof -------------------------------------------------------------------

struct pprof_sample {
    unsigned long long value = 0;
    std::vector<std::string> functions; // per location, leaf first: its outermost line's function
    std::map<std::string, std::string> labels;
};

// `ok` is set as the last step of read_pprof. While it is false, `error` says why and the other
// fields may be empty or partly filled.
struct pprof_profile {
    bool ok = false;
    std::string error;
    std::vector<std::string> sample_types; // "type/unit"
    std::vector<pprof_sample> samples;
    std::string files_of_functions; // every function's file, one per line
};

namespace profile_files_detail {

// A cursor over the bytes from `at` up to `end` of `data`, which it refers to and does not copy,
// so the string must outlive it. `failed` is not cleared once set, and it makes more() false,
// which ends the callers' loops.
struct reader {
    std::string const& data;
    size_t at;
    size_t end;
    bool failed = false;

    bool more() const { return !failed && at < end; }
    // Seven bits per byte, lowest group first, with the top bit set while more bytes follow: 0x85
    // 0x01 gives 5 + (1 << 7) = 133. A number that runs past `end`, or goes on after ten bytes,
    // sets `failed` and returns 0.
    unsigned long long varint()
    {
        unsigned long long value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (at >= end) {
                failed = true;
                return 0;
            }
            unsigned char const byte = static_cast<unsigned char>(data[at++]);
            value |= static_cast<unsigned long long>(byte & 0x7f) << shift;
            if ((byte & 0x80) == 0)
                return value;
        }
        failed = true;
        return 0;
    }
    // The next field: its number, wire type, and a varint's value or a
    // length-delimited field's bounds.
    bool field(unsigned& number, unsigned& wire, unsigned long long& value, size_t& begin, size_t& finish)
    {
        // The key packs both parts into one number: 0x12 is 18, which is field 2 (18 >> 3) with
        // wire type 2 (18 & 7).
        unsigned long long const key = varint();
        number = static_cast<unsigned>(key >> 3);
        wire = static_cast<unsigned>(key & 7);
        if (wire == 0) {
            value = varint();
        } else if (wire == 2) {
            unsigned long long const length = varint();
            // Compared with what is left, not as `at + length > end`, since a huge length could
            // wrap that sum round and pass.
            if (length > end - at) {
                failed = true;
                return false;
            }
            begin = at;
            finish = at + length;
            at = finish;
        } else {
            // Other wire types are refused, not skipped: the reader does not know their size and
            // could not find the next field.
            failed = true;
        }
        return !failed;
    }
};

// Decodes repeated numbers stored back to back in one length-delimited field, with no key between
// them.
inline std::vector<unsigned long long> packed(std::string const& data, size_t begin, size_t end)
{
    std::vector<unsigned long long> values;
    reader r{data, begin, end};
    while (r.more())
        values.push_back(r.varint());
    return values;
}

// The varint fields of a message, by number (the last one of each).
inline std::map<unsigned, unsigned long long> numbers_of(std::string const& data, size_t begin, size_t end)
{
    std::map<unsigned, unsigned long long> numbers;
    reader r{data, begin, end};
    unsigned number, wire;
    unsigned long long value = 0;
    size_t b = 0, e = 0;
    // field() has already moved past a length-delimited field when it returns, so leaving such
    // fields out of the map needs no further step.
    while (r.more() && r.field(number, wire, value, b, e))
        if (wire == 0)
            numbers[number] = value;
    return numbers;
}

} // namespace profile_files_detail

// Works in two passes. The first collects raw ids and string indexes, because protobuf fields may
// come in any order and a sample can precede the strings, locations and functions it refers to.
// The second turns them into names once the whole message is read.
inline pprof_profile read_pprof(std::string const& path)
{
    using namespace profile_files_detail;
    pprof_profile out;
    std::string data;
    if (FILE* const pipe = popen(("gzip -dc '" + path + "'").c_str(), "r")) {
        char buffer[4096];
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            data.append(buffer, n);
        if (pclose(pipe) != 0) {
            out.error = "gzip -dc failed";
            return out;
        }
    }
    std::vector<std::string> strings;
    struct raw_sample {
        std::vector<unsigned long long> locations;
        unsigned long long value = 0;
        std::vector<std::pair<unsigned long long, unsigned long long>> labels;
    };
    std::vector<raw_sample> samples;
    std::vector<std::pair<unsigned long long, unsigned long long>> types;
    std::map<unsigned long long, std::vector<unsigned long long>> location_functions;
    std::map<unsigned long long, std::pair<unsigned long long, unsigned long long>> functions; // name, file
    reader top{data, 0, data.size()};
    unsigned number, wire;
    unsigned long long value = 0;
    size_t b = 0, e = 0;
    while (top.more() && top.field(number, wire, value, b, e)) {
        // The fields wanted from the top-level message are all length-delimited, so plain numbers
        // are passed over.
        if (wire != 2)
            continue;
        if (number == 6) {
            strings.push_back(data.substr(b, e - b));
        } else if (number == 1) {
            auto const n = numbers_of(data, b, e);
            types.emplace_back(n.count(1) ? n.at(1) : 0, n.count(2) ? n.at(2) : 0);
        } else if (number == 2) {
            raw_sample sample;
            reader r{data, b, e};
            size_t fb = 0, fe = 0;
            // Reuses `number`, `wire` and `value` of the outer loop. That works because the branch
            // is already chosen and the outer loop reads them afresh. `b` and `e` must stay as
            // they are, hence `fb` and `fe`.
            while (r.more() && r.field(number, wire, value, fb, fe)) {
                if (number == 1 && wire == 2)
                    sample.locations = packed(data, fb, fe);
                else if (number == 2 && wire == 2)
                    sample.value = packed(data, fb, fe).at(0);
                else if (number == 3 && wire == 2) {
                    auto const n = numbers_of(data, fb, fe);
                    sample.labels.emplace_back(n.count(1) ? n.at(1) : 0, n.count(2) ? n.at(2) : 0);
                }
            }
            samples.push_back(sample);
        } else if (number == 4) {
            unsigned long long id = 0;
            std::vector<unsigned long long> lines;
            reader r{data, b, e};
            size_t fb = 0, fe = 0;
            while (r.more() && r.field(number, wire, value, fb, fe)) {
                if (number == 1 && wire == 0)
                    id = value;
                else if (number == 4 && wire == 2)
                    lines.push_back(numbers_of(data, fb, fe)[1]);
            }
            location_functions[id] = lines;
        } else if (number == 5) {
            // Not const, because operator[] adds a 0 for an absent field. Protobuf writers may
            // leave out a field whose value is 0.
            auto n = numbers_of(data, b, e);
            functions[n[1]] = {n[2], n[4]};
        }
    }
    if (top.failed) {
        out.error = "malformed protobuf";
        return out;
    }
    auto const string_at = [&](unsigned long long index) {
        return index < strings.size() ? strings[index] : std::string("<bad string index>");
    };
    if (strings.empty() || !strings[0].empty()) {
        out.error = "the string table does not start with the empty string";
        return out;
    }
    for (auto const& t : types)
        out.sample_types.push_back(string_at(t.first) + "/" + string_at(t.second));
    for (raw_sample const& raw : samples) {
        pprof_sample sample;
        sample.value = raw.value;
        for (unsigned long long location : raw.locations) {
            // find() and not operator[], which would add an empty entry and hide a location that
            // the file does not define.
            auto const found = location_functions.find(location);
            if (found == location_functions.end() || found->second.empty()) {
                out.error = "a sample names a location with no lines";
                return out;
            }
            // One location can hold several lines when calls were inlined. The last one is the
            // outermost function, so it stands for the location.
            sample.functions.push_back(string_at(functions[found->second.back()].first));
        }
        for (auto const& label : raw.labels)
            sample.labels[string_at(label.first)] = string_at(label.second);
        out.samples.push_back(sample);
    }
    for (auto const& f : functions)
        out.files_of_functions += string_at(f.second.second) + "\n";
    out.ok = true;
    return out;
}

// The full path of `program` on PATH; empty when it is not there.
inline std::string program_on_path(char const* program)
{
    // An unset PATH is read as an empty one: the loop does not run and the answer is the empty
    // string.
    char const* const path = getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        // An empty entry in PATH means the current directory, so `/bin::/usr/bin` also looks in
        // `.`.
        std::string const candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

// What a command printed on standard output and standard error, and its
// exit status as system() gives it.
struct command_output {
    std::string text;
    int status = -1;
};

// The redirection is appended to the command, so error messages land in `text` and can be shown
// when a test fails. `status` stays -1 when the pipe cannot be opened.
inline command_output run_command(std::string const& command)
{
    command_output out;
    if (FILE* const pipe = popen((command + " 2>&1").c_str(), "r")) {
        char buffer[4096];
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            out.text.append(buffer, n);
        out.status = pclose(pipe);
    }
    return out;
}

// One row of `pprof -top`: "flat flat% sum% cum cum% name".
struct pprof_top_row {
    unsigned long long flat = 0;
    unsigned long long cum = 0;
};

// The rows of `pprof -top` output by function name.
inline std::map<std::string, pprof_top_row> read_pprof_top(std::string const& text)
{
    std::map<std::string, pprof_top_row> rows;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string flat, flat_share, sum_share, cum, cum_share;
        // This filter drops the report's headings. The column header passes the two percent
        // checks, as `flat%` and `cum%` end in `%`, but fails the digit check on `flat`. The row
        // `0 0% 100% 12 100% profile_catch` passes and gives flat 0, cum 12.
        if (!(fields >> flat >> flat_share >> sum_share >> cum >> cum_share) || flat_share.back() != '%'
            || cum_share.back() != '%' || flat.find_first_not_of("0123456789") != std::string::npos
            || cum.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string name;
        // Takes the rest of the line after the blanks, so a function name with spaces stays whole.
        std::getline(fields >> std::ws, name);
        rows[name] = pprof_top_row{std::stoull(flat), std::stoull(cum)};
    }
    return rows;
}

#endif
