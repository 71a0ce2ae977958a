/*
 * Names return addresses for the profile, working each one out once. name_frame looks the address
 * up in `by_address`; a new one goes through `fill`, which asks the symbolising library for the
 * places and otherwise makes a name from module and offset. `from` decides which way is open, so
 * it has to be set before the first name_frame. Each kept frame owns two heap blocks, its places
 * and the text they point into, and release frees both. A helper that runs out of memory may leave
 * a half-built frame, which its caller frees.
 */
#include "profile/names.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace zelnor {
namespace callsnap {
namespace profile {

namespace {

// This library's directory, with its '/'; empty when unknown.
void own_directory(char* out, size_t size) noexcept
{
    // Stays empty when the path has no slash or its directory does not fit in `size`.
    out[0] = '\0';
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&find_symboliser), &info) == 0 || info.dli_fname == nullptr)
        return;
    char const* const slash = strrchr(info.dli_fname, '/');
    // The slash is counted too: in "/opt/lib/libx.so" the last one is at 8, so 9 bytes are copied
    // and "/opt/lib/" is left.
    size_t const length = slash != nullptr ? static_cast<size_t>(slash - info.dli_fname) + 1 : 0;
    if (length < size) {
        memcpy(out, info.dli_fname, length);
        out[length] = '\0';
    }
}

symboliser symboliser_of(void* handle) noexcept
{
    return {reinterpret_cast<places_function>(dlsym(handle, "zelnor_callsnap_places")),
            reinterpret_cast<format_function>(dlsym(handle, "zelnor_callsnap_format_trace"))};
}

// "module+0xOFF" from the loader's view of the address, or the address.
void fallback_name(void const* address, char* out, size_t size) noexcept
{
    Dl_info info;
    if (dladdr(address, &info) != 0 && info.dli_fname != nullptr && info.dli_fname[0] != '\0') {
        // With a base of 0x400000, the address 0x401a20 in "/opt/app" becomes "app+0x1a20".
        char const* const slash = strrchr(info.dli_fname, '/');
        snprintf(out, size, "%s+0x%lx", slash != nullptr ? slash + 1 : info.dli_fname,
                 static_cast<unsigned long>(reinterpret_cast<uintptr_t>(address)
                                            - reinterpret_cast<uintptr_t>(info.dli_fbase)));
        return;
    }
    snprintf(out, size, "0x%lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(address)));
}

// On false one of the two blocks may still be set in `out`; name_frame frees both, and free takes
// null.
bool name_with_fallback(named_frame& out, void const* address) noexcept
{
    out.place_count = 1;
    out.places = static_cast<frame_place*>(calloc(1, sizeof(frame_place)));
    out.text = static_cast<char*>(malloc(4096 + 1));
    if (out.places == nullptr || out.text == nullptr)
        return false;
    fallback_name(address, out.text, 4096);
    out.text[4096] = '\0';
    // The file is unknown, so it points at the text's closing NUL: an empty string that needs no
    // storage of its own.
    out.places[0] = {out.text, out.text + strlen(out.text), 0};
    return true;
}

// Asks twice: with no buffers to learn the number of places and the bytes of text, then with
// buffers of that size. False means no places, no memory or four answers that did not agree, and
// sends `fill` to the fallback.
bool name_with_symboliser(named_frame& out, places_function places, void const* address) noexcept
{
    // Asked again when an object came or went in between.
    for (int attempt = 0; attempt < 4; ++attempt) {
        size_t text_size = 0;
        size_t const count = places(address, nullptr, 0, nullptr, 0, &text_size);
        if (count == 0)
            return false;
        zelnor_callsnap_place* const found =
            static_cast<zelnor_callsnap_place*>(calloc(count, sizeof(zelnor_callsnap_place)));
        char* const text = static_cast<char*>(malloc(text_size + 1));
        size_t needed = 0;
        // The second answer counts only when both its numbers match the first; otherwise the
        // buffers had the wrong size and both are given up.
        if (found == nullptr || text == nullptr
            || places(address, found, count, text, text_size, &needed) != count || needed != text_size) {
            free(found);
            free(text);
            if (found == nullptr || text == nullptr)
                return false;
            continue;
        }
        // The text block passes to `out`, since the strings lie in it; only the array `found` is
        // freed here. If the next allocation fails, `fill` frees the text through `out`.
        out.place_count = count;
        out.places = static_cast<frame_place*>(calloc(count, sizeof(frame_place)));
        out.text = text;
        if (out.places == nullptr) {
            free(found);
            return false;
        }
        for (size_t i = 0; i < count; ++i)
            out.places[i] = {found[i].function != nullptr ? found[i].function : "",
                             found[i].file != nullptr ? found[i].file : "", found[i].line};
        free(found);
        return true;
    }
    return false;
}

bool fill(named_frame& out, symboliser const& from, void const* address) noexcept
{
    out = named_frame{};
    if (from.places != nullptr && name_with_symboliser(out, from.places, address)) {
        // A place of an object without names keeps only its module: told
        // by offset instead.
        bool named = true;
        // One place without a function name sends the whole frame to the fallback, its named
        // places included.
        for (size_t i = 0; i < out.place_count; ++i)
            named = named && out.places[i].function[0] != '\0';
        if (named)
            return true;
    }
    free(out.places);
    free(out.text);
    out = named_frame{};
    return name_with_fallback(out, address);
}

} // namespace

symboliser find_symboliser() noexcept
{
    symboliser found = symboliser_of(RTLD_DEFAULT);
    if (found.places != nullptr && found.format_trace != nullptr)
        return found;
    // Beside this library (the build tree, an install), then on the
    // loader's path. It stays loaded: the process is ending or will ask
    // again.
    char path[4096];
    // The size is cut by the library name's length and its NUL, so the strcat below stays within
    // `path`. With an empty directory the bare name is left, which dlopen looks up on the loader's
    // path.
    own_directory(path, sizeof path - sizeof CALLSNAP_SYMBOLS_LIBRARY);
    strcat(path, CALLSNAP_SYMBOLS_LIBRARY);
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        handle = dlopen(CALLSNAP_SYMBOLS_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        return symboliser{nullptr, nullptr};
    found = symboliser_of(handle);
    // Both functions or neither: callers never get a symboliser with only one of them.
    if (found.places == nullptr || found.format_trace == nullptr)
        return symboliser{nullptr, nullptr};
    return found;
}

// The result points into `frames`, which realloc may move when a later call adds a frame, so it is
// not to be kept across calls.
named_frame const* name_frame(frame_names& names, void const* address) noexcept
{
    uint32_t index = 0;
    if (find_id(names.by_address, reinterpret_cast<uintptr_t>(address), &index))
        return &names.frames[index];
    if (names.count == names.capacity) {
        size_t const capacity = names.capacity == 0 ? 256 : names.capacity * 2;
        named_frame* const grown = static_cast<named_frame*>(realloc(names.frames, capacity * sizeof(named_frame)));
        if (grown == nullptr)
            return nullptr;
        names.frames = grown;
        names.capacity = capacity;
    }
    // The new frame is built in the first unused element, and `count` goes up only once the map
    // knows it too. After a failure the element is still unused, and the next call overwrites it.
    named_frame& frame = names.frames[names.count];
    if (!fill(frame, names.from, address)
        || !add_id(names.by_address, reinterpret_cast<uintptr_t>(address), static_cast<uint32_t>(names.count))) {
        free(frame.places);
        free(frame.text);
        return nullptr;
    }
    return &names.frames[names.count++];
}

void release(frame_names& names) noexcept
{
    for (size_t i = 0; i < names.count; ++i) {
        free(names.frames[i].places);
        free(names.frames[i].text);
    }
    free(names.frames);
    release(names.by_address);
    // This clears `from` as well; it has to be set again before the table can ask the symboliser.
    names = frame_names{};
}

} // namespace profile
} // namespace callsnap
} // namespace zelnor
