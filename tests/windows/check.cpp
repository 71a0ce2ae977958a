/*
 * Counts checks and writes failures to standard output as they happen, under the group named last,
 * until check_finish turns the totals into an exit code. Numbers are formatted by hand and all
 * text leaves through WriteFile.
 */
#include "check.h"

#include "platform/windows/win32.h"

namespace {

// Updated without synchronisation, so checks must be recorded by one thread at a time.
unsigned passed;
unsigned failed;
char const* current_group = "";

} // namespace

void out_text(char const* text)
{
    DWORD length = 0;
    while (text[length] != '\0')
        ++length;
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, length, &written, nullptr);
}

void out_unsigned(uintptr_t value)
{
    // Filled from the end backwards; a 64-bit value needs at most 20 digits and the terminator.
    char digits[24];
    char* p = digits + sizeof digits;
    *--p = '\0';
    // Tests after the first digit, so 0 prints as "0".
    do {
        *--p = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    out_text(p);
}

void out_signed(long value)
{
    if (value < 0) {
        out_text("-");
        out_unsigned(static_cast<uintptr_t>(-value));
    } else {
        out_unsigned(static_cast<uintptr_t>(value));
    }
}

void out_hex(uintptr_t value)
{
    // "0x", two digits per byte and the terminator: 19 characters for 8 bytes.
    char digits[2 + 2 * sizeof value + 1];
    char* p = digits + sizeof digits;
    *--p = '\0';
    do {
        *--p = "0123456789abcdef"[value & 0xf];
        value >>= 4;
    } while (value != 0);
    *--p = 'x';
    *--p = '0';
    out_text(p);
}

void check_group(char const* name)
{
    // Keeps the pointer, not a copy: the name must outlive its group's checks.
    current_group = name;
}

bool check_record(bool condition, char const* text, char const* file, int line)
{
    if (condition) {
        ++passed;
        return true;
    }
    ++failed;
    out_text("FAILED [");
    out_text(current_group);
    out_text("] ");
    out_text(file);
    out_text(":");
    out_unsigned(static_cast<uintptr_t>(line));
    out_text(": ");
    out_text(text);
    out_text("\n");
    return false;
}

int check_finish()
{
    out_unsigned(passed);
    out_text(" passed, ");
    out_unsigned(failed);
    out_text(" failed\n");
    return failed == 0 ? 0 : 1;
}
