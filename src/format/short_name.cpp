/*
 * Shortens a demangled name in up to two passes, each run only while the name is still too long:
 * first template arguments become "<...>", then parameter lists become "(...)". Both passes copy
 * operator names whole, so that their symbols are not taken for brackets.
 */
#include "format/short_name.h"

#include <ctype.h>
#include <string.h>

namespace zelnor {
namespace callsnap {
namespace format {

namespace {

constexpr char anonymous_namespace[] = "(anonymous namespace)";

// `i` may equal the text's size but not exceed it, or compare throws; a tail shorter than `word`
// is simply unequal.
bool at(std::string const& text, size_t i, char const* word)
{
    return text.compare(i, strlen(word), word) == 0;
}

// The length of the operator's own symbol after "operator" at `i` ("<<",
// "()", "<=>"), 0 when "operator" is part of a longer identifier or names a
// conversion.
size_t operator_symbol(std::string const& text, size_t i)
{
    size_t const start = i + strlen("operator");
    if (i > 0 && (isalnum(static_cast<unsigned char>(text[i - 1])) || text[i - 1] == '_'))
        return 0;
    // These two are matched whole because the set below has no round or square brackets.
    if (at(text, start, "()") || at(text, start, "[]"))
        return 2;
    size_t end = start;
    while (end < text.size() && strchr("<>=!+-*/%^&|~,", text[end]) != nullptr)
        ++end;
    return end - start;
}

// The index just past the bracket that closes the one at `open`, or npos.
size_t closing(std::string const& text, size_t open, char opening, char closing_bracket)
{
    size_t depth = 0;
    for (size_t i = open; i < text.size(); ++i) {
        if (at(text, i, "operator")) {
            size_t const symbol = operator_symbol(text, i);
            if (symbol > 0) {
                // Lands on the symbol's last character, and the loop's ++i then steps past it.
                i += strlen("operator") + symbol - 1;
                continue;
            }
        }
        if (text[i] == opening) {
            ++depth;
        } else if (text[i] == closing_bracket && --depth == 0) {
            return i + 1;
        }
    }
    return std::string::npos;
}

std::string fold(std::string const& name, char opening, char closing_bracket)
{
    std::string out;
    out.reserve(name.size());
    for (size_t i = 0; i < name.size();) {
        // Copied whole, or the second pass would turn it into "(...)".
        if (at(name, i, anonymous_namespace)) {
            out.append(anonymous_namespace);
            i += strlen(anonymous_namespace);
            continue;
        }
        if (at(name, i, "operator")) {
            size_t const symbol = operator_symbol(name, i);
            if (symbol > 0) {
                size_t const whole = strlen("operator") + symbol;
                out.append(name, i, whole);
                i += whole;
                continue;
            }
        }
        if (name[i] == opening) {
            size_t const end = closing(name, i, opening, closing_bracket);
            // Empty brackets, as in "f()", and unclosed ones are copied as they stand. Otherwise
            // the jump to `end` drops nested brackets too: "map<int, vector<int> >" becomes
            // "map<...>".
            if (end != std::string::npos && end > i + 2) {
                out += opening;
                out += "...";
                out += closing_bracket;
                i = end;
                continue;
            }
        }
        out += name[i++];
    }
    return out;
}

} // namespace

std::string short_name(std::string const& name, size_t width)
{
    if (name.size() <= width)
        return name;
    std::string const no_templates = fold(name, '<', '>');
    if (no_templates.size() <= width)
        return no_templates;
    // `width` decides whether to fold and is no hard limit: this result is returned even if it is
    // still longer.
    return fold(no_templates, '(', ')');
}

} // namespace format
} // namespace callsnap
} // namespace zelnor
