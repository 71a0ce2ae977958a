// profile.proto encoded by hand: varints and length-delimited fields only.
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "profile/id_map.h"
#include "profile/writers.h"

namespace zelnor {
namespace callsnap {
namespace profile {

namespace {

// Field numbers of profile.proto.
namespace field {
constexpr unsigned sample_type = 1, sample = 2, location = 4, function = 5, string_table = 6, time_nanos = 9,
                   period_type = 11, period = 12, comment = 13;
constexpr unsigned value_type_type = 1, value_type_unit = 2;
constexpr unsigned sample_location_id = 1, sample_value = 2, sample_label = 3;
constexpr unsigned label_key = 1, label_str = 2;
constexpr unsigned location_id = 1, location_address = 3, location_line = 4;
constexpr unsigned line_function_id = 1, line_line = 2;
constexpr unsigned function_id = 1, function_name = 2, function_system_name = 3, function_filename = 4;
} // namespace field

constexpr unsigned varint_wire = 0;
constexpr unsigned bytes_wire = 2;

// Writes seven bits at a time, lowest first, with the top bit set on every byte but the last: 300
// becomes 0xac 0x02. Zero still takes one byte.
void put_varint(text_buffer& out, uint64_t value) noexcept
{
    while (value >= 0x80) {
        put_char(out, static_cast<char>((value & 0x7f) | 0x80));
        value >>= 7;
    }
    put_char(out, static_cast<char>(value));
}

void put_number(text_buffer& out, unsigned number, uint64_t value) noexcept
{
    put_varint(out, number << 3 | varint_wire);
    put_varint(out, value);
}

void put_bytes(text_buffer& out, unsigned number, char const* data, size_t size) noexcept
{
    // The length goes before the data, so a nested message has to be complete in its own buffer
    // before it is put here.
    put_varint(out, number << 3 | bytes_wire);
    put_varint(out, size);
    put(out, data, size);
}

// Moves `message` into `out` as field `number`, and empties it.
void put_message(text_buffer& out, unsigned number, text_buffer& message) noexcept
{
    // The flag is carried over by hand: a failed message has bytes missing, yet its data and size
    // look like those of any other.
    out.failed = out.failed || message.failed;
    put_bytes(out, number, message.data, message.size);
    // The memory stays for the next message, so the buffer's owner still has to release it.
    message.size = 0;
}

// What one write_pprof call shares among its helpers. Functions and locations are encoded when
// first met, each kind into its own buffer, while samples are still going into the main message.
// scratch holds a function message and inner a line, value type or label, so a function can be
// encoded while a location is being built.
struct encoder {
    frame_names& names;
    string_pool strings;
    id_map functions;      // name << 32 | file → function id
    id_map locations;      // address → location id
    text_buffer function_messages;
    text_buffer location_messages;
    text_buffer scratch;
    text_buffer inner;
    uint32_t function_count;
    uint32_t location_count;
};

// Functions are told apart by name and file together, so equal names in two files get two ids;
// name 3 in file 5 has the key 0x300000005.
uint32_t function_id_of(encoder& e, frame_place const& place) noexcept
{
    uint32_t const name = intern(e.strings, place.function);
    uint32_t const file = intern(e.strings, place.file);
    uint64_t const key = uint64_t{name} << 32 | file;
    uint32_t id = 0;
    if (find_id(e.functions, key, &id))
        return id;
    // Counting starts at 1 because profile.proto wants ids that are not zero.
    id = ++e.function_count;
    add_id(e.functions, key, id);
    put_number(e.scratch, field::function_id, id);
    put_number(e.scratch, field::function_name, name);
    put_number(e.scratch, field::function_system_name, name);
    put_number(e.scratch, field::function_filename, file);
    put_message(e.function_messages, field::function, e.scratch);
    return id;
}

// The location of a frame, with one line per place, innermost first as
// pprof wants them (the last is the function the others were inlined into).
uint32_t location_id_of(encoder& e, void const* address) noexcept
{
    uint32_t id = 0;
    if (find_id(e.locations, reinterpret_cast<uintptr_t>(address), &id))
        return id;
    named_frame const* const frame = name_frame(e.names, address);
    if (frame == nullptr) {
        // The 0 returned here still goes into the sample, so it is this flag that makes
        // write_pprof drop the whole profile.
        e.location_messages.failed = true;
        return 0;
    }
    id = ++e.location_count;
    add_id(e.locations, reinterpret_cast<uintptr_t>(address), id);
    text_buffer location = {};
    put_number(location, field::location_id, id);
    put_number(location, field::location_address, reinterpret_cast<uintptr_t>(address));
    for (size_t p = 0; p < frame->place_count; ++p) {
        put_number(e.inner, field::line_function_id, function_id_of(e, frame->places[p]));
        put_number(e.inner, field::line_line, frame->places[p].line);
        put_message(location, field::location_line, e.inner);
    }
    put_message(e.location_messages, field::location, location);
    release(location);
    return id;
}

void put_value_type(text_buffer& out, unsigned number, encoder& e, char const* type, char const* unit) noexcept
{
    put_number(e.inner, field::value_type_type, intern(e.strings, type));
    put_number(e.inner, field::value_type_unit, intern(e.strings, unit));
    put_message(out, number, e.inner);
}

void put_label(text_buffer& sample, encoder& e, char const* key, char const* value) noexcept
{
    put_number(e.inner, field::label_key, intern(e.strings, key));
    put_number(e.inner, field::label_str, intern(e.strings, value));
    put_message(sample, field::sample_label, e.inner);
}

void put_comment(text_buffer& out, encoder& e, uint64_t number, char const* what) noexcept
{
    text_buffer line = {};
    put_decimal(line, number);
    put(line, what);
    // intern takes a C string, and the buffer has no terminator of its own.
    put_char(line, '\0');
    // A comment that could not be built is left out without failing the profile.
    if (!line.failed)
        put_number(out, field::comment, intern(e.strings, line.data));
    release(line);
}

} // namespace

// Encodes the profile as one message in memory and hands it to put_gzip only when its required
// parts succeeded; otherwise out gets the failed flag and no bytes.
void write_pprof(text_buffer& out, zelnor_callsnap_exception_profile const& profile, frame_names& names) noexcept
{
    encoder e = {names, {}, {}, {}, {}, {}, {}, {}, 0, 0};
    intern(e.strings, ""); // string 0 is always the empty one
    text_buffer message = {};
    put_value_type(message, field::sample_type, e, "throws", "count");
    text_buffer sample = {};
    text_buffer packed = {};
    for (size_t s = 0; s < profile.site_count; ++s) {
        zelnor_callsnap_throw_site const& site = profile.sites[s];
        // Frames go in as stored, innermost first, which is the order pprof expects. Ids and
        // values are packed: with locations 1 and 2 and 5 throws, the sample starts 0a 02 01 02 12
        // 01 05.
        for (size_t i = 0; i < site.frame_count; ++i)
            put_varint(packed, location_id_of(e, site.frames[i]));
        put_message(sample, field::sample_location_id, packed);
        put_varint(packed, site.count);
        put_message(sample, field::sample_value, packed);
        if (site.type_name[0] != '\0')
            put_label(sample, e, "exception", site.type_name);
        if (site.caught_at != nullptr) {
            // A handler that cannot be named costs the sample its label, not the profile.
            // places[0] is the innermost function at that address.
            if (named_frame const* const caught = name_frame(names, site.caught_at))
                put_label(sample, e, "caught in", caught->places[0].function);
        }
        put_message(message, field::sample, sample);
    }
    // These buffers already hold whole fields with their keys, so they are appended as they are.
    // put copies bytes but not the failed flag, which is why the flags are joined separately.
    put(message, e.location_messages.data, e.location_messages.size);
    put(message, e.function_messages.data, e.function_messages.size);
    message.failed = message.failed || e.location_messages.failed || e.function_messages.failed;
    put_value_type(message, field::period_type, e, "throws", "count");
    put_number(message, field::period, 1);
    put_comment(message, e, profile.total_throws, " throws");
    put_comment(message, e, profile.not_counted, " throws not counted (table full)");
    timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    put_number(message, field::time_nanos, static_cast<uint64_t>(now.tv_sec) * 1000000000ull + now.tv_nsec);
    // Strings last: every other part has interned its own by now.
    for (size_t i = 0; i < e.strings.count; ++i) {
        char const* const text = e.strings.strings[i];
        put_bytes(message, field::string_table, text, strlen(text));
    }
    // The pool and the maps keep their own failed flags, which nothing has looked at until here.
    message.failed = message.failed || e.strings.failed || e.functions.failed || e.locations.failed;
    if (message.failed)
        out.failed = true;
    else
        put_gzip(out, message.data, message.size);
    release(message);
    release(sample);
    release(packed);
    release(e.scratch);
    release(e.inner);
    release(e.function_messages);
    release(e.location_messages);
    release(e.functions);
    release(e.locations);
    release(e.strings);
}

// Wraps the data in gzip with stored blocks only, so nothing is compressed and the result is
// slightly larger than the input.
void put_gzip(text_buffer& out, char const* data, size_t size) noexcept
{
    uint32_t table[256];
    // The table holds the CRC-32 remainder of each byte value, low bit first, so the checksum loop
    // takes a byte per step instead of a bit.
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    uint32_t crc = 0xffffffffu;
    for (size_t i = 0; i < size; ++i)
        crc = table[(crc ^ static_cast<unsigned char>(data[i])) & 0xff] ^ (crc >> 8);
    crc ^= 0xffffffffu;
    // Magic, deflate, no flags, no time, no extra flags, unknown system.
    static char const header[] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, '\xff'};
    put(out, header, sizeof header);
    size_t done = 0;
    // LEN has 16 bits, so 100000 bytes become blocks of 65535 and 34465, the second marked last.
    // Empty input still passes once and gives the final block that deflate needs.
    do {
        size_t const block = size - done < 65535 ? size - done : 65535;
        bool const last = done + block == size;
        // A stored block starts byte-aligned: BFINAL, BTYPE 00, then LEN and
        // its complement, little-endian.
        char const head[] = {static_cast<char>(last ? 1 : 0), static_cast<char>(block & 0xff),
                             static_cast<char>(block >> 8), static_cast<char>(~block & 0xff),
                             static_cast<char>((~block >> 8) & 0xff)};
        put(out, head, sizeof head);
        put(out, data + done, block);
        done += block;
    } while (done < size);
    // The checksum and length are those of the uncompressed data, low byte first; gzip keeps the
    // length modulo 2^32.
    char const trailer[] = {static_cast<char>(crc), static_cast<char>(crc >> 8), static_cast<char>(crc >> 16),
                            static_cast<char>(crc >> 24), static_cast<char>(size), static_cast<char>(size >> 8),
                            static_cast<char>(size >> 16), static_cast<char>(static_cast<uint64_t>(size) >> 24)};
    put(out, trailer, sizeof trailer);
}

} // namespace profile
} // namespace callsnap
} // namespace zelnor
