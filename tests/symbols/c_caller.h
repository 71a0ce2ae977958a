/* The C99 caller of the C interface, as the C++ tests see it. */
#ifndef CALLSNAP_TESTS_C_CALLER_H
#define CALLSNAP_TESTS_C_CALLER_H

#include <stddef.h>

#include "zelnor/callsnap/describe.h"

#if defined(__cplusplus)
extern "C" {
#endif

/* Returns its own return address: called from c_caller_ask_here, an address
   inside that function, on the line of the call. */
typedef void const* (*c_caller_return_address_fn)(void);

struct c_caller_answers {
    void const* address;
    size_t line;
    char text[1024];
    size_t text_length;
    zelnor_callsnap_place places[8];
    char strings[2048];
    size_t strings_needed;
    size_t place_count;
};

void c_caller_ask_here(c_caller_return_address_fn return_address, struct c_caller_answers* out);

#if defined(__cplusplus)
}
#endif

#endif
