// The C interface of the Windows symbolising DLL. Nothing escapes: what
// cannot be known answers 0 and an empty text.
#include <string.h>

#include "symbols/windows/resolver.h"
#include "symbols/windows/text.h"
#include "zelnor/callsnap/describe.h"

namespace zelnor {
namespace callsnap {
namespace symbols {

namespace {

struct describe_request {
    void const* address;
    bounded_text text;
};

// The callback that zelnor_callsnap_describe gives to with_answer, with the request on its stack
// as context. For a null answer no frame is put, and the result is what finish makes of the
// untouched text.
size_t describe_known(answer const* known, void* context)
{
    auto& request = *static_cast<describe_request*>(context);
    if (known != nullptr)
        put_frame(request.text, reinterpret_cast<uintptr_t>(request.address), *known);
    return finish(request.text);
}

struct places_request {
    zelnor_callsnap_place* places;
    size_t places_size;
    char* text;
    size_t text_size;
    size_t* text_needed;
};

// Copies `s` with its NUL to `*cursor` when there is room for all, and
// returns where it went; counts its bytes in any case.
char const* place_string(char const* s, char*& cursor, bool room, size_t& needed)
{
    size_t const bytes = strlen(s) + 1;
    needed += bytes;
    if (!room)
        return nullptr;
    char* const copy = cursor;
    memcpy(copy, s, bytes);
    cursor += bytes;
    return copy;
}

// Measures every place first, then fills as many as the caller has records for. The full count is
// returned even when places_size is smaller, so a caller can size its arrays from one call and
// fill them with the next.
size_t places_known(answer const* known, void* context)
{
    auto& request = *static_cast<places_request*>(context);
    size_t const count = known != nullptr ? known->place_count : 0;
    size_t const module_bytes = known != nullptr ? strlen(known->module) + 1 : 0;
    size_t needed = 0;
    // The 2 is the NULs of function and file; module_bytes has its own. Function "f", file "a.c"
    // and module "m" need 1 + 3 + 2 + 2 = 8 bytes, the module being copied anew for each place.
    for (size_t i = 0; i < count; ++i)
        needed += strlen(known->places[i].function) + strlen(known->places[i].file) + 2 + module_bytes;
    // All or nothing: the text must hold the strings of all places, even those beyond places_size,
    // so the cursor cannot pass its end. Without room the string pointers are null, but the lines
    // are still filled in.
    bool const room = request.text != nullptr && request.text_size >= needed;
    char* cursor = request.text;
    size_t counted = 0;
    for (size_t i = 0; i < count && i < request.places_size; ++i) {
        zelnor_callsnap_place& out = request.places[i];
        out.function = place_string(known->places[i].function, cursor, room, counted);
        out.file = place_string(known->places[i].file, cursor, room, counted);
        out.module = place_string(known->module, cursor, room, counted);
        out.line = known->places[i].line;
    }
    if (request.text_needed != nullptr)
        *request.text_needed = needed;
    return count;
}

} // namespace

} // namespace symbols
} // namespace callsnap
} // namespace zelnor

using namespace zelnor::callsnap::symbols;

extern "C" size_t zelnor_callsnap_describe(void const* address, char* text, size_t text_size) noexcept
{
    describe_request request{address, bounded_text{text, text_size, 0}};
    return with_answer(address, describe_known, &request);
}

extern "C" size_t zelnor_callsnap_places(void const* address, zelnor_callsnap_place* places, size_t places_size,
                                         char* text, size_t text_size, size_t* text_needed) noexcept
{
    // Null `places` counts as no records, so such a call only measures.
    places_request request{places, places == nullptr ? 0 : places_size, text, text_size, text_needed};
    return with_answer(address, places_known, &request);
}
