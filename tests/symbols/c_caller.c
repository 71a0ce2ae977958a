/* A C99 caller of the symbolising library's C interface: it asks about an
   address inside itself, with storage it owns. */
#include "c_caller.h"

#include "zelnor/callsnap/describe.h"

void c_caller_ask_here(c_caller_return_address_fn return_address, struct c_caller_answers* out)
{
    out->address = return_address(), out->line = __LINE__;
    out->text_length = zelnor_callsnap_describe(out->address, out->text, sizeof out->text);
    out->place_count = zelnor_callsnap_places(out->address, out->places, sizeof out->places / sizeof out->places[0],
                                              out->strings, sizeof out->strings, &out->strings_needed);
}
