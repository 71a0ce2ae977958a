// callsnap-symbolize: names the raw frame lines of a saved report (module,
// offset, build-id), or bare addresses with a copy of the process's
// /proc/PID/maps, through the symbolising library's own description of an
// address. Everything else in the input is copied as it is.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "format/choices.h"
#include "format/trace_text.h"
#include "module_files.h"
#include "report_line.h"
#include "symbols/debug_files.h"
#include "symbols/describe.h"
#include "symbols/frame_text.h"

namespace cs = zelnor::callsnap;
using namespace callsnap_symbolize;

namespace {

char const usage[] =
    "usage: callsnap-symbolize [--debug-dir DIR]... [--maps FILE] [--debuginfod] [--traces] [FILE]...\n"
    "Reads a report's raw frame lines (\"#N 0xADDRESS [pc] MODULE+0xOFFSET [build-id HEX]\"),\n"
    "or bare addresses with --maps (a copy of /proc/PID/maps), from the FILEs or standard\n"
    "input, and writes them with functions, files and lines. Other lines are copied.\n"
    "With --traces each run of numbered frame lines is written as a trace is by default:\n"
    "the program's own frames, with the rest folded (CALLSNAP_FORMAT chooses).\n"
    "Debug files are looked up by build-id and debug link in each DIR, beside the module\n"
    "and under /usr/lib/debug; with --debuginfod also through DEBUGINFOD_URLS.\n";

struct options {
    search_places places;
    bool traces = false;
    std::string maps;
    std::vector<std::string> inputs;
};

// A copy of /proc/PID/maps: which module holds an address, at what offset.
struct mapped_object {
    maps_line mapping;
    uint64_t first_address; // where the object's file offset 0 was mapped
};

// A file named by the user, opened only when it is a regular file: a FIFO
// would block, a directory or a device is no report. Null, and said, else.
FILE* open_input(std::string const& path)
{
    struct stat status;
    char const* why = nullptr;
    if (stat(path.c_str(), &status) != 0)
        why = strerror(errno);
    else if (S_ISDIR(status.st_mode))
        why = "it is a directory";
    else if (!S_ISREG(status.st_mode))
        why = "it is not a regular file";
    int const fd = why == nullptr ? zelnor::callsnap::symbols::open_regular_file(path.c_str()) : -1;
    if (why == nullptr && fd < 0)
        why = errno != 0 ? strerror(errno) : "it is not a regular file";
    FILE* const file = fd >= 0 ? fdopen(fd, "r") : nullptr;
    if (file == nullptr) {
        if (fd >= 0)
            close(fd);
        std::cerr << "callsnap-symbolize: cannot read " << path << ": " << (why != nullptr ? why : "no memory") << "\n";
    }
    return file;
}

// The next line without its newline; false at the end.
bool read_line(FILE* in, std::string& line)
{
    line.clear();
    int c;
    while ((c = getc_unlocked(in)) != EOF && c != '\n')
        line += static_cast<char>(c);
    return c != EOF || !line.empty();
}

bool read_maps(std::string const& path, std::vector<mapped_object>& objects)
{
    FILE* const in = open_input(path);
    if (in == nullptr)
        return false;
    std::string text;
    uint64_t first = 0;
    std::string first_path;
    while (read_line(in, text)) {
        maps_line line;
        if (!parse_maps_line(text, line) || line.path.empty() || line.path[0] != '/')
            continue;
        if (line.offset == 0 || line.path != first_path) {
            first = line.start - line.offset;
            first_path = line.path;
        }
        objects.push_back({line, first});
    }
    fclose(in);
    return true;
}

// The frame's module and offset from the maps, for a line that has none.
bool place_by_maps(report_line& line, std::vector<mapped_object> const& maps, module_files& files)
{
    // A return address can lie just past the end of a mapping when the call is its last
    // instruction, so the byte before it decides which mapping matches.
    uint64_t const looked_up = line.exact ? line.address : line.address - 1;
    for (mapped_object const& object : maps) {
        if (looked_up < object.mapping.start || looked_up >= object.mapping.end)
            continue;
        line.module = object.mapping.path;
        // Turns a run-time address into one as the ELF file numbers them. For address 0x8123 and
        // first address 0x7000 the distance is 0x1123; a file linked to start at 0x400000 then
        // gives 0x401123, and one linked at 0 keeps 0x1123.
        line.offset = line.address - object.first_address + file_start_address(files, line.module);
        return true;
    }
    return false;
}

// Logs repeat their frames: each module, build-id and offset is described
// once. Bounded, so that a log of ever new addresses holds a bounded amount.
constexpr size_t known_limit = 1 << 16;

std::unordered_map<std::string, cs::symbols::frame_symbols> known_frames;

cs::symbols::frame_symbols describe_once(report_line const& line, module_files& files);

cs::symbols::frame_symbols symbols_of(report_line const& line, module_files& files)
{
    std::string key = line.module;
    key += '\0';
    key += line.build_id;
    key += '\0';
    key += std::to_string(line.offset);
    key += line.exact ? 'p' : 'r';
    auto const found = known_frames.find(key);
    if (found != known_frames.end())
        return found->second;
    if (known_frames.size() >= known_limit)
        known_frames.clear();
    return known_frames.emplace(std::move(key), describe_once(line, files)).first->second;
}

cs::symbols::frame_symbols describe_once(report_line const& line, module_files& files)
{
    cs::symbols::frame_symbols known;
    if (Dwfl* const dwfl = dwfl_for(files, line.module, line.build_id)) {
        // The resolver looks one byte back from a return address.
        known = cs::symbols::describe(dwfl, line.offset + (line.exact ? 1 : 0));
        // Written as the process writes its own frames: the module's file
        // name, with the frame's offset when no function is named.
        known.module = line.module;
        known.offset = static_cast<uintptr_t>(line.offset);
        known.has_offset = true;
    }
    return known;
}

void symbolise_line(report_line const& line, module_files& files, std::string& out)
{
    cs::symbols::frame_symbols const known = symbols_of(line, files);
    if (line.numbered) {
        out += '#';
        out += std::to_string(line.number);
        out += ' ';
    }
    cs::symbols::append_frame(out, reinterpret_cast<void const*>(static_cast<uintptr_t>(line.address)), known);
    // The module's file could not be read: its path and the offset stand,
    // for a later try.
    if (known.module.empty() && !line.module.empty()) {
        char offset[32];
        snprintf(offset, sizeof offset, "+0x%llx", static_cast<unsigned long long>(line.offset));
        out += " (" + line.module + offset + ")";
    }
    out += '\n';
}

// The numbered frame lines read since the last other line, written as one
// trace when the run ends.
struct pending_trace {
    std::vector<void const*> addresses;
    std::vector<cs::symbols::frame_symbols_ptr> known;
};

void add_to_trace(pending_trace& trace, report_line const& line, module_files& files)
{
    cs::symbols::frame_symbols known = symbols_of(line, files);
    if (known.places.empty() && !line.module.empty()) {
        known.module = line.module;
        known.offset = static_cast<uintptr_t>(line.offset);
        known.has_offset = true;
    }
    trace.addresses.push_back(reinterpret_cast<void const*>(static_cast<uintptr_t>(line.address)));
    trace.known.push_back(std::make_shared<cs::symbols::frame_symbols const>(std::move(known)));
}

void write_trace(pending_trace& trace)
{
    if (trace.addresses.empty())
        return;
    std::cout << cs::format::trace_text(trace.addresses.data(), trace.known, trace.addresses.size(), 0,
                                        cs::format::environment_choices(cs::format::colour_for_stderr()));
    trace.addresses.clear();
    trace.known.clear();
}

void run(FILE* in, std::string const& name, options const& chosen, std::vector<mapped_object> const& maps,
         module_files& files)
{
    std::string text;
    size_t number = 0;
    pending_trace trace;
    while (read_line(in, text)) {
        ++number;
        report_line line = parse_report_line(text);
        if (chosen.traces && line.kind == line_kind::frame && line.numbered) {
            if (line.number == 0)
                write_trace(trace);
            if (line.module.empty() && !place_by_maps(line, maps, files) && chosen.maps.empty())
                std::cerr << "callsnap-symbolize: " << name << ":" << number
                          << ": an address without a module needs --maps\n";
            add_to_trace(trace, line, files);
            continue;
        }
        write_trace(trace);
        std::string out;
        switch (line.kind) {
        case line_kind::other:
        case line_kind::named:
            out = text + '\n';
            break;
        case line_kind::malformed:
            std::cerr << "callsnap-symbolize: " << name << ":" << number << ": " << line.error << ": "
                      << text.substr(0, 120) << "\n";
            out = text + '\n';
            break;
        case line_kind::frame:
            if (line.module.empty() && !place_by_maps(line, maps, files) && chosen.maps.empty())
                std::cerr << "callsnap-symbolize: " << name << ":" << number
                          << ": an address without a module needs --maps\n";
            symbolise_line(line, files, out);
            break;
        }
        std::cout << out;
    }
    write_trace(trace);
}

} // namespace

int main(int argc, char** argv)
{
    options chosen;
    for (int i = 1; i < argc; ++i) {
        std::string const arg = argv[i];
        if (arg == "--debug-dir" && i + 1 < argc) {
            chosen.places.debug_dirs.push_back(argv[++i]);
        } else if (arg == "--maps" && i + 1 < argc) {
            chosen.maps = argv[++i];
        } else if (arg == "--traces") {
            chosen.traces = true;
        } else if (arg == "--debuginfod") {
            chosen.places.debuginfod = true;
        } else if (arg == "-h" || arg == "--help") {
            std::cout << usage;
            return 0;
        } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
            std::cerr << "callsnap-symbolize: unknown option " << arg << "\n" << usage;
            return 2;
        } else {
            chosen.inputs.push_back(arg);
        }
    }
    std::vector<mapped_object> maps;
    if (!chosen.maps.empty() && !read_maps(chosen.maps, maps))
        return 1;
    module_files files(chosen.places);
    if (chosen.inputs.empty())
        chosen.inputs.push_back("-");
    int status = 0;
    for (std::string const& input : chosen.inputs) {
        if (input == "-") {
            run(stdin, "<stdin>", chosen, maps, files);
            continue;
        }
        FILE* const in = open_input(input);
        if (in == nullptr) {
            status = 1;
            continue;
        }
        run(in, input, chosen, maps, files);
        fclose(in);
    }
    return status;
}
