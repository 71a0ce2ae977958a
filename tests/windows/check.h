// A minimal check harness for programs built without a C++ standard library:
// failed checks are printed with their place, and the program ends with the
// line "N passed, N failed".
#ifndef CALLSNAP_TESTS_WINDOWS_CHECK_H
#define CALLSNAP_TESTS_WINDOWS_CHECK_H

#include <stddef.h>
#include <stdint.h>

#define CHECK(condition) check_record((condition), #condition, __FILE__, __LINE__)

// Records one check; prints it when it failed. Returns the condition.
bool check_record(bool condition, char const* text, char const* file, int line);

// Names the group of checks that follow, for failure messages.
void check_group(char const* name);

// Prints the closing line and returns the program's exit code (0: all passed).
int check_finish();

// Plain output to the console, for notes.
void out_text(char const* text);
void out_unsigned(uintptr_t value);
void out_signed(long value);
void out_hex(uintptr_t value);

#endif
