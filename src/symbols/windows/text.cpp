/*
 * Every character goes through put_char, which appends at `needed`, so calls simply follow one
 * another and none reports a cut. put_frame builds its lines from the smaller writers. Nothing
 * ends the text until finish runs, so it must come before `out` is read as a string.
 */
#include "symbols/windows/text.h"

namespace zelnor {
namespace callsnap {
namespace symbols {

namespace {

void put_char(bounded_text& t, char c)
{
    // The + 1 keeps the last byte for finish's NUL: with size 8, only indexes 0 to 6 take
    // characters.
    if (t.needed + 1 < t.size)
        t.out[t.needed] = c;
    ++t.needed;
}

char const* base_name(char const* path)
{
    char const* name = path;
    for (char const* p = path; *p != '\0'; ++p)
        if (*p == '\\' || *p == '/')
            name = p + 1;
    return name;
}

void put_place(bounded_text& t, place_text const& place)
{
    put(t, place.function[0] != '\0' ? place.function : "??");
    if (place.file[0] != '\0') {
        put(t, " at ");
        put(t, place.file);
        put(t, ":");
        put_unsigned(t, place.line);
    }
}

} // namespace

void put(bounded_text& t, char const* text)
{
    for (; *text != '\0'; ++text)
        put_char(t, *text);
}

void put_unsigned(bounded_text& t, uintmax_t value)
{
    char digits[24];
    size_t n = 0;
    // Runs once even for 0, which gives "0"; 305 is stored as 5, 0, 3 and put backwards.
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0)
        put_char(t, digits[--n]);
}

namespace {

void put_hex(bounded_text& t, uintmax_t value, int digits)
{
    put(t, "0x");
    // Highest digit first, leading zeros kept: for 8 digits the shift goes 28, 24, down to 0.
    for (int shift = 4 * digits - 4; shift >= 0; shift -= 4)
        put_char(t, "0123456789abcdef"[(value >> shift) & 0xf]);
}

} // namespace

void put_address(bounded_text& t, uintptr_t address)
{
    put_hex(t, address, static_cast<int>(2 * sizeof address));
}

void put_hex32(bounded_text& t, uint32_t value)
{
    put_hex(t, value, 8);
}

size_t finish(bounded_text& t)
{
    if (t.size > 0)
        t.out[t.needed < t.size ? t.needed : t.size - 1] = '\0';
    return t.needed;
}

void put_frame(bounded_text& t, uintptr_t address, answer const& known)
{
    put_address(t, address);
    put(t, " in ");
    if (known.place_count == 0)
        put(t, "??");
    else
        put_place(t, known.places[0]);
    if (known.module[0] != '\0') {
        put(t, " (");
        put(t, base_name(known.module));
        put(t, ")");
    }
    put(t, "\n");
    // Place 0 already shares the address's line.
    for (size_t i = 1; i < known.place_count; ++i) {
        put(t, "    inlined into ");
        put_place(t, known.places[i]);
        put(t, "\n");
    }
}

} // namespace symbols
} // namespace callsnap
} // namespace zelnor
