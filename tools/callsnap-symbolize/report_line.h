// The lines callsnap-symbolize reads: a report's raw frame lines, bare
// addresses, and the lines of a copy of /proc/PID/maps.
#ifndef CALLSNAP_SYMBOLIZE_REPORT_LINE_H
#define CALLSNAP_SYMBOLIZE_REPORT_LINE_H

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace callsnap_symbolize {

enum class line_kind {
    other,     // not a frame: copied as it is
    named,     // a frame line that already has names: copied as it is
    frame,     // a frame to symbolise
    malformed, // looks like a frame line, but is not one
};

// "#3 0x00005581a2b4c0d0 [pc] [/usr/bin/app+0x1139 [build-id 3f2a…]]", or a
// bare address ("0x7f12…"; without "0x" it is a word of text).
struct report_line {
    line_kind kind = line_kind::other;
    bool numbered = false;
    size_t number = 0;
    uint64_t address = 0;
    bool exact = false; // "pc": the instruction itself, not a return address
    std::string module; // empty when the line names none
    uint64_t offset = 0;
    std::string build_id; // lowercase hex; empty when none
    std::string error;    // why it is malformed
};

report_line parse_report_line(std::string const& line);

// "start-end perms offset dev inode path"; false for any other line.
struct maps_line {
    uint64_t start = 0;
    uint64_t end = 0;
    uint64_t offset = 0;
    std::string path; // empty for anonymous mappings
};

bool parse_maps_line(std::string const& line, maps_line& out);

} // namespace callsnap_symbolize

#endif
