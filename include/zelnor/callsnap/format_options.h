// The choices of a trace's format written in a format string, for the
// {fmt} and std::format formatters (fmt.h, std_format.h):
//
//   spec   ::= ["full"] option*
//   option ::= "u"        unfolded: every frame, callsnap's own included
//            | "n"        full names, however long
//            | "a"        each frame's return address
//            | "s" [N]    N source lines either side of the program's frames (2 without N)
//            | "w" N      names shortened past N characters (0: the default width)
//            | "c"        colour
//
//   "{}" is to_string(trace); "{:full}" is trace_format::full(), as "{:una}";
//   "{:s3c}" is 3 source lines, in colour.
//
// Parsed in constant expressions, so that a format string checked when it is
// compiled ({fmt}'s, std::format's) has its spec checked too.
#ifndef ZELNOR_CALLSNAP_FORMAT_OPTIONS_H
#define ZELNOR_CALLSNAP_FORMAT_OPTIONS_H

#include "zelnor/callsnap/format.h"

namespace zelnor {
namespace callsnap {
namespace detail {

// The choices a spec names: a literal type, unlike trace_format (which
// holds a std::string), so that a formatter can keep it while parsing at
// compile time.
struct trace_spec {
    bool all_frames = false;
    bool full_names = false;
    bool addresses = false;
    bool colour = false;
    unsigned source_lines = 0;
    unsigned name_width = 0;
};

inline trace_format format_of(trace_spec const& spec)
{
    trace_format f;
    f.all_frames = spec.all_frames;
    f.full_names = spec.full_names;
    f.addresses = spec.addresses;
    f.source_lines = spec.source_lines;
    f.name_width = spec.name_width;
    f.colour = spec.colour ? colour_choice::always : colour_choice::never;
    return f;
}

// More than any trace needs, and far from overflowing.
constexpr unsigned spec_number_max = 9999;

// Reads the format's options from `it` up to the closing '}' (or `end`)
// into `spec`, leaving `it` there. Returns null, or what is wrong with them.
template <typename Iterator>
constexpr char const* parse_trace_spec(Iterator& it, Iterator end, trace_spec& spec) noexcept
{
    constexpr char full[] = "full";
    if (it != end && *it == 'f') {
        for (char const* word = full; *word != '\0'; ++word, ++it)
            if (it == end || *it != *word)
                return "a stack trace's format: 'f' starts only \"full\"";
        spec.all_frames = spec.full_names = spec.addresses = true;
    }
    while (it != end && *it != '}') {
        char const option = static_cast<char>(*it);
        ++it;
        bool const has_number = it != end && *it >= '0' && *it <= '9';
        unsigned number = 0;
        while (it != end && *it >= '0' && *it <= '9') {
            number = number * 10 + static_cast<unsigned>(*it - '0');
            if (number > spec_number_max)
                return "a stack trace's format: a number past 9999";
            ++it;
        }
        if (has_number && option != 's' && option != 'w')
            return "a stack trace's format: a number follows only s and w";
        switch (option) {
        case 'u':
            spec.all_frames = true;
            break;
        case 'n':
            spec.full_names = true;
            break;
        case 'a':
            spec.addresses = true;
            break;
        case 'c':
            spec.colour = true;
            break;
        case 's':
            spec.source_lines = has_number ? number : 2;
            break;
        case 'w':
            if (!has_number)
                return "a stack trace's format: w needs a width, as in w60";
            spec.name_width = number;
            break;
        default:
            return "a stack trace's format: unknown option (the options: full, u, n, a, s[N], wN, c)";
        }
    }
    return nullptr;
}

// A frame takes no options.
template <typename Iterator>
constexpr char const* parse_frame_spec(Iterator& it, Iterator end) noexcept
{
    return it == end || *it == '}' ? nullptr : "a frame's format: no options (\"{}\")";
}

} // namespace detail
} // namespace callsnap
} // namespace zelnor

#endif
