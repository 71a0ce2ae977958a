/*
 * Builds the choices for a trace's text from a record the caller passes or, when that is null,
 * from the words of CALLSNAP_FORMAT. Both ways start from the struct's defaults. The words go one
 * at a time through read_word, so a later word overrides an earlier one, and an unknown word
 * leaves the others in force. Both ways share the same test for colour on standard error.
 */
#include "format/choices.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

namespace zelnor {
namespace callsnap {
namespace format {

choices choices_of(zelnor_callsnap_format const* format)
{
    if (format == nullptr)
        return environment_choices(false);
    choices c;
    c.all_frames = (format->show & ZELNOR_CALLSNAP_SHOW_ALL_FRAMES) != 0;
    c.full_names = (format->show & ZELNOR_CALLSNAP_SHOW_FULL_NAMES) != 0;
    c.addresses = (format->show & ZELNOR_CALLSNAP_SHOW_ADDRESSES) != 0;
    // Zero keeps the default of 96, so a zero-filled record still shortens long names.
    if (format->name_width != 0)
        c.name_width = format->name_width;
    c.source_lines = format->source_lines;
    c.colour = format->colour == ZELNOR_CALLSNAP_COLOUR_ALWAYS
            || (format->colour == ZELNOR_CALLSNAP_COLOUR_FOR_STDERR && colour_for_stderr());
    if (format->base_directory != nullptr) {
        c.base_directory = format->base_directory;
        // Stops at one character, so that "/" stays the root while "/src//" becomes "/src".
        while (c.base_directory.size() > 1 && c.base_directory.back() == '/')
            c.base_directory.pop_back();
    }
    return c;
}

bool colour_for_stderr() noexcept
{
    // Tested first, so a non-empty NO_COLOR wins over CLICOLOR_FORCE. An empty value of either
    // counts as unset.
    char const* const no_colour = getenv("NO_COLOR");
    if (no_colour != nullptr && *no_colour != '\0')
        return false;
    char const* const force = getenv("CLICOLOR_FORCE");
    if (force != nullptr && *force != '\0' && strcmp(force, "0") != 0)
        return true;
    return isatty(STDERR_FILENO) != 0;
}

namespace {

// A count after "name=", or `otherwise` for the bare name; false for
// anything else.
bool read_count(std::string const& word, char const* name, unsigned otherwise, unsigned& count)
{
    size_t const n = strlen(name);
    if (word.compare(0, n, name) != 0)
        return false;
    if (word.size() == n) {
        count = otherwise;
        return true;
    }
    // At most six digits may follow the '=', which keeps the value at or below 999999 and the sum
    // below from overflowing. "source=" and "sources" are both refused here.
    if (word[n] != '=' || word.size() == n + 1 || word.size() > n + 7)
        return false;
    unsigned value = 0;
    for (size_t i = n + 1; i < word.size(); ++i) {
        if (word[i] < '0' || word[i] > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(word[i] - '0');
    }
    count = value;
    return true;
}

bool read_word(choices& c, std::string const& word)
{
    unsigned count = 0;
    if (word == "full") {
        c.all_frames = c.full_names = c.addresses = true;
    } else if (word == "all-frames") {
        c.all_frames = true;
    } else if (word == "full-names") {
        c.full_names = true;
    } else if (word == "addresses") {
        c.addresses = true;
    } else if (read_count(word, "source", default_source_lines, count)) {
        c.source_lines = count;
    } else if (read_count(word, "width", 0, count) && count > 0) {
        // A bare "width" reads as 0, so it ends up with "width=0" among the unknown words.
        c.name_width = count;
    } else if (word == "colour=always" || word == "color=always") {
        c.colour = true;
    } else if (word == "colour=never" || word == "color=never") {
        c.colour = false;
    } else if (word == "colour=auto" || word == "color=auto") {
        c.colour = colour_for_stderr();
    } else if (word.compare(0, 5, "base=") == 0 && word.size() > 5) {
        c.base_directory = word.substr(5);
        while (c.base_directory.size() > 1 && c.base_directory.back() == '/')
            c.base_directory.pop_back();
    } else {
        return false;
    }
    return true;
}

} // namespace

choices environment_choices(bool colour)
{
    choices c;
    c.colour = colour;
    char const* const words = getenv("CALLSNAP_FORMAT");
    if (words == nullptr)
        return c;
    // One flag for the whole process: exchange is reached for an unknown word alone, and just the
    // first caller prints, even when threads race.
    static std::atomic<bool> told{false};
    for (char const* at = words; *at != '\0';) {
        // A leading separator gives an empty word, which is skipped without a message. Comma and
        // space both end a word, so a base directory given here can contain neither.
        size_t const length = strcspn(at, ", ");
        std::string const word(at, length);
        if (!word.empty() && !read_word(c, word) && !told.exchange(true))
            fprintf(stderr,
                    "callsnap: CALLSNAP_FORMAT: unknown word \"%s\" (known: full, all-frames, full-names, "
                    "addresses, source[=N], width=N, colour=always|never|auto, base=DIR)\n",
                    word.c_str());
        at += length;
        while (*at == ',' || *at == ' ')
            ++at;
    }
    return c;
}

} // namespace format
} // namespace callsnap
} // namespace zelnor
