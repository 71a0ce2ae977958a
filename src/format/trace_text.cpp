/*
 * Turns resolved frames into the lines of a printed trace in three passes. Frames are first split
 * into entries, one per inlined call or function, and the entries into rows, where repeated rounds
 * and runs of standard library entries shrink to one line each. A writer then appends each row to
 * a single output string. Rows refer to entries by index and entries to frames by index, so the
 * entry list must be final before rows are made. With all_frames chosen, nothing is left out or
 * folded.
 */
#include "format/trace_text.h"

#include <stdint.h>
#include <stdio.h>

#include "format/frame_kind.h"
#include "format/short_name.h"
#include "format/source_lines.h"

namespace zelnor {
namespace callsnap {
namespace format {

namespace {

using symbols::frame_symbols;
using symbols::source_place;

// Stands for "none" in two fields: an entry without a place, and a writer that has written no
// frame yet.
constexpr size_t no_place = static_cast<size_t>(-1);
// The longest recursion round folded: mutual recursion of up to this many
// functions.
constexpr size_t longest_round = 4;
// A round folds when it repeats at least this many more times.
constexpr size_t fewest_repeats = 2;

// One function of the trace: a frame's place (an inlined call or the
// function itself), or the whole frame when nothing is known of its places.
struct entry {
    // The index shared by `frames` and `known`, and the number printed after '#'.
    size_t frame;
    size_t place; // no_place when the frame has none
    frame_kind kind;
};

enum class row_kind { entry, folded, recursion };

struct row {
    // Decides which fields count: `last` matters for folded and recursion rows, `round` for
    // recursion alone.
    row_kind kind;
    size_t first; // the entry shown, or the first entry folded
    size_t last;  // the last entry folded
    size_t round; // recursion: the entries in one round
};

// ANSI colours, one per part of a line.
struct palette {
    char const* function;
    char const* place;
    char const* module;
    char const* quiet;
    char const* reset;
};

// Empty strings rather than null pointers, so the writer appends them without asking whether
// colour is on.
constexpr palette no_colours{"", "", "", "", ""};
// Yellow functions, green places, magenta modules, faint folded lines; the last one resets all
// attributes.
constexpr palette colours{"\x1b[33m", "\x1b[32m", "\x1b[35m", "\x1b[2m", "\x1b[0m"};

// Points into `path`, so it lives no longer than that string. A path without a slash is returned
// whole.
char const* base_name(std::string const& path)
{
    size_t const slash = path.rfind('/');
    return path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
}

std::vector<entry> entries_of(std::vector<symbols::frame_symbols_ptr> const& known, size_t count)
{
    std::vector<entry> out;
    for (size_t i = 0; i < count; ++i) {
        frame_symbols const& k = *known[i];
        // A frame without places still gets one entry, so that its number and module appear in the
        // trace.
        if (k.places.empty())
            out.push_back({i, no_place, kind_of_place(k.module, source_place())});
        // Places are taken in their stored order, which the writer prints as each one inlined into
        // the next.
        for (size_t j = 0; j < k.places.size(); ++j)
            out.push_back({i, j, kind_of_place(k.module, k.places[j])});
    }
    return out;
}

source_place const* place_of(std::vector<symbols::frame_symbols_ptr> const& known, entry const& e)
{
    return e.place == no_place ? nullptr : &known[e.frame]->places[e.place];
}

// Leaves out callsnap's own code, and the start-up code outward of main
// (the C library's and the start files'), which every program shares.
std::vector<entry> without_plumbing(std::vector<entry> all, std::vector<symbols::frame_symbols_ptr> const& known)
{
    std::vector<entry> out;
    for (entry const& e : all) {
        if (e.kind != frame_kind::callsnap)
            out.push_back(e);
    }
    for (size_t i = 0; i < out.size(); ++i) {
        source_place const* const place = place_of(known, out[i]);
        // Only the program's own main counts, and only the first one found: the loop ends there
        // whether or not anything is cut.
        if (out[i].kind != frame_kind::program || place == nullptr || place->function != "main")
            continue;
        bool start_up = true;
        // Everything outward of main must be the standard library's. A single other entry, such as
        // program code that called main, keeps the whole tail.
        for (size_t j = i + 1; j < out.size(); ++j)
            start_up = start_up && out[j].kind == frame_kind::standard_library;
        if (start_up)
            out.resize(i + 1);
        break;
    }
    return out;
}

// Compares the frame's address, not its function name: calls to one function from two different
// places are not the same call.
bool same_call(void const* const* frames, entry const& a, entry const& b)
{
    return frames[a.frame] == frames[b.frame] && a.place == b.place;
}

// How many more times the `round` entries at `at` repeat right after it.
size_t repeats(void const* const* frames, std::vector<entry> const& entries, size_t at, size_t round)
{
    size_t times = 0;
    // Only whole rounds count. For A B A B A B C with a round of 2, the rounds at 2 and 4 match
    // and the one at 6 does not fit, giving 2.
    for (size_t next = at + round; next + round <= entries.size(); next += round, ++times) {
        for (size_t i = 0; i < round; ++i) {
            if (!same_call(frames, entries[at + i], entries[next + i]))
                return times;
        }
    }
    return times;
}

std::vector<row> rows_of(void const* const* frames, std::vector<entry> const& entries, bool fold)
{
    std::vector<row> out;
    for (size_t at = 0; at < entries.size();) {
        size_t round = 0;
        size_t times = 0;
        // The shortest round is tried first, so A A A A folds as a round of one and not as a round
        // of two.
        for (size_t r = 1; fold && r <= longest_round && round == 0; ++r) {
            times = repeats(frames, entries, at, r);
            if (times >= fewest_repeats)
                round = r;
        }
        if (round == 0) {
            out.push_back({row_kind::entry, at, at, 0});
            ++at;
            continue;
        }
        for (size_t i = 0; i < round; ++i)
            out.push_back({row_kind::entry, at + i, at + i, 0});
        // The first round stays visible and the rest is folded. With at 3, round 2 and times 4,
        // entries 3 and 4 are shown and 5 to 12 folded.
        out.push_back({row_kind::recursion, at + round, at + round * (times + 1) - 1, round});
        at += round * (times + 1);
    }
    return out;
}

// Each run of the standard library's entries becomes one folded row; none
// when nothing else would be left.
std::vector<row> fold_runtime(std::vector<row> rows, std::vector<entry> const& entries)
{
    bool other = false;
    // Looks at the entries, not the rows, so a program entry hidden in a recursion row counts too.
    for (entry const& e : entries)
        other = other || e.kind != frame_kind::standard_library;
    if (!other)
        return rows;
    std::vector<row> out;
    for (row const& r : rows) {
        bool const runtime = r.kind == row_kind::entry && entries[r.first].kind == frame_kind::standard_library;
        // Extends the run. A recursion row in between ends it, so a folded row covers neighbouring
        // entries only.
        if (runtime && !out.empty() && out.back().kind == row_kind::folded)
            out.back().last = r.first;
        else if (runtime)
            out.push_back({row_kind::folded, r.first, r.first, 0});
        else
            out.push_back(r);
    }
    return out;
}

struct writer {
    std::string& out;
    void const* const* frames;
    std::vector<symbols::frame_symbols_ptr> const& known;
    std::vector<entry> const& entries;
    choices const& chosen;
    palette const& paint;
    // Lives as long as the writer, so a source file is read once however many rows show it.
    source_cache files;
    // The frame whose number was printed last; it tells a new frame from a further place of the
    // same one.
    size_t frame_written = no_place;

    void number(size_t frame)
    {
        out += '#';
        out += std::to_string(frame);
    }

    void span(size_t first, size_t last)
    {
        size_t const a = entries[first].frame;
        size_t const b = entries[last].frame;
        out += " (";
        number(a);
        if (b != a) {
            out += '-';
            number(b);
        }
        out += ')';
    }

    // Drops the base directory from paths below it. With base "/src/app", "/src/app/main.cpp"
    // becomes "main.cpp", while "/src/application/x.cpp" stays whole, because the character after
    // the base is not a slash.
    void path(std::string const& file)
    {
        std::string const& base = chosen.base_directory;
        bool const under = !base.empty() && file.size() > base.size() + 1 && file.compare(0, base.size(), base) == 0
                        && file[base.size()] == '/';
        out.append(file, under ? base.size() + 1 : 0, std::string::npos);
    }

    void place(source_place const& p)
    {
        out += paint.function;
        out += p.function.empty() ? "??" : chosen.full_names ? p.function : short_name(p.function, chosen.name_width);
        out += paint.reset;
        if (p.file.empty())
            return;
        out += " at ";
        out += paint.place;
        path(p.file);
        out += ':';
        out += std::to_string(p.line);
        out += paint.reset;
    }

    void module(frame_symbols const& k, bool unnamed)
    {
        if (k.module.empty())
            return;
        out += " (";
        out += paint.module;
        out += base_name(k.module);
        // The offset is added only when no function name was found, where it is the best clue to
        // the code's position.
        if (unnamed && k.has_offset) {
            // Room for "+0x", two hex digits per byte and the terminating zero: 3 + 16 + 1 = 20
            // with 64-bit addresses.
            char offset[4 + 2 * sizeof(uintptr_t)];
            snprintf(offset, sizeof offset, "+0x%jx", static_cast<uintmax_t>(k.offset));
            out += offset;
        }
        out += paint.reset;
        out += ')';
    }

    void write_entry(entry const& e)
    {
        frame_symbols const& k = *known[e.frame];
        source_place const* const p = place_of(known, e);
        // Folded rows leave frame_written alone, so when a frame's inner places were folded, its
        // first visible place still gets the number.
        bool const first = e.frame != frame_written;
        frame_written = e.frame;
        if (first) {
            number(e.frame);
            out += ' ';
            if (chosen.addresses) {
                char text[2 + 2 * sizeof(void*) + 1];
                snprintf(text, sizeof text, "0x%0*jx", static_cast<int>(2 * sizeof(void*)),
                         static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(frames[e.frame])));
                out += text;
                out += " in ";
            }
        } else {
            out += "    inlined into ";
        }
        if (p != nullptr)
            place(*p);
        else
            out += "??";
        // Places of one frame share its module, so it is written once, on the numbered line.
        if (first)
            module(k, p == nullptr || p->function.empty());
        out += '\n';
        if (p != nullptr && e.kind == frame_kind::program)
            append_source_lines(out, files, p->file, p->line, chosen.source_lines);
    }

    void quiet_line(std::string const& text)
    {
        out += paint.quiet;
        out += "   ... ";
        out += text;
        out += paint.reset;
        out += '\n';
    }

    void write(row const& r)
    {
        // Counts entries, so each inlined call adds one although it shares its frame's number.
        size_t const count = r.last - r.first + 1;
        switch (r.kind) {
        case row_kind::entry:
            write_entry(entries[r.first]);
            return;
        case row_kind::folded: {
            out += paint.quiet;
            out += "   ... " + std::to_string(count) + (count == 1 ? " frame" : " frames")
                 + " in the C++ standard library";
            span(r.first, r.last);
            out += paint.reset;
            out += '\n';
            return;
        }
        case row_kind::recursion: {
            out += paint.quiet;
            out += r.round == 1 ? std::string("   ... the frame above")
                                : "   ... the " + std::to_string(r.round) + " frames above";
            // Whole rounds: 8 folded entries in rounds of 2 print as 4 more times.
            out += " repeated " + std::to_string(count / r.round) + " more times";
            span(r.first, r.last);
            out += paint.reset;
            out += '\n';
            return;
        }
        }
    }
};

} // namespace

std::string trace_text(void const* const* frames, std::vector<symbols::frame_symbols_ptr> const& known, size_t count,
                       size_t not_recorded, choices const& chosen)
{
    std::string out;
    if (count == 0)
        return out;
    std::vector<entry> entries = entries_of(known, count);
    if (!chosen.all_frames) {
        std::vector<entry> shown = without_plumbing(entries, known);
        // A trace made up of left-out code only is shown in full rather than as nothing.
        if (!shown.empty())
            entries = std::move(shown);
    }
    std::vector<row> rows = rows_of(frames, entries, !chosen.all_frames);
    if (!chosen.all_frames)
        rows = fold_runtime(std::move(rows), entries);
    // From here on the writer refers to `entries` and `out` themselves, so neither may be replaced
    // while rows are written.
    writer w{out, frames, known, entries, chosen, chosen.colour ? colours : no_colours, {}, no_place};
    for (row const& r : rows)
        w.write(r);
    // The largest value means the number of missing frames is unknown, so it must be tested before
    // the plain count.
    if (not_recorded == static_cast<size_t>(-1))
        w.quiet_line("the trace was cut at " + std::to_string(count)
                     + " frames: the frames further out were not recorded");
    else if (not_recorded > 0)
        w.quiet_line(std::to_string(not_recorded) + (not_recorded == 1 ? " more frame" : " more frames")
                     + " not recorded");
    return out;
}

} // namespace format
} // namespace callsnap
} // namespace zelnor
