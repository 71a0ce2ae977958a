// Writing and checking index files. Every read of the bytes goes through
// `load`, which copies (no alignment assumed); check_index proves every
// offset and count in range once, so the lookups after it need no checks.
#include "index/index_format.h"

#include <string.h>

#include <algorithm>

namespace zelnor {
namespace callsnap {
namespace index {
namespace {

// Compared as eight raw bytes; there is no terminating zero.
char const magic[8] = {'c', 's', 'n', 'a', 'p', 'i', 'd', 'x'};
// Stored in the writing machine's byte order. A machine of the opposite order loads 0x04030201 and
// refuses the file, so no field is ever swapped.
constexpr uint32_t byte_order_mark = 0x01020304;

// Header fields, by offset.
constexpr size_t at_magic = 0;
// Changes to the layout below must go with a new format_version, since that number is what makes
// check_index refuse files laid out otherwise.
constexpr size_t at_format = 8;
constexpr size_t at_byte_order = 12;
constexpr size_t at_naming = 16;
constexpr size_t at_build_id_size = 20;
// A fixed room of max_build_id bytes; a shorter id is followed by zeros, and at_build_id_size says
// how many bytes count.
constexpr size_t at_build_id = 24;
constexpr size_t at_total_size = at_build_id + max_build_id; // 88
// Must stay a multiple of 8 (it is 96): checksum() skips this field as one whole word.
constexpr size_t at_checksum = at_total_size + 8;
constexpr size_t at_dwarf_size = at_checksum + 8;
constexpr size_t at_dwarf_mtime = at_dwarf_size + 8;
constexpr size_t at_dwarf_path = at_dwarf_mtime + 8; // string offset, u32, then 4 bytes of padding
constexpr size_t at_tables = at_dwarf_path + 8;      // 128
// The order of the tables in the file, and the index into entry_sizes. Each has 16 bytes in the
// header: u64 offset, u64 count.
enum table { units_table, ranges_table, intervals_table, answers_table, places_table, strings_table, table_count };
constexpr size_t header_size = at_tables + table_count * 16;

// Entry sizes.
constexpr size_t unit_size = 24;     // u64 offset, u32 first interval, u32 count, u32 flags, u32 0
// The range holds low but not high.
constexpr size_t range_size = 24;    // u64 low, u64 high, u32 unit, u32 0
// No end is stored: an interval runs up to the next start in its unit.
constexpr size_t interval_size = 16; // u64 start, u32 answer, u32 0
// The places of one answer lie next to each other in the places table.
constexpr size_t answer_size = 8;    // u32 first place, u32 count
constexpr size_t place_size = 16;    // u32 function, u32 file, u64 line
// The strings table counts bytes, hence its size of 1.
size_t const entry_sizes[table_count] = {unit_size, range_size, interval_size, answer_size, place_size, 1};

// Checks no bounds: `at` plus the size of T must lie within the bytes.
template <typename T>
T load(std::vector<unsigned char> const& bytes, size_t at)
{
    T value;
    memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

// Overwrites bytes that exist already; the vector must have been grown before. Callers name T
// where the value's own type could have another width than the field.
template <typename T>
void store(std::vector<unsigned char>& bytes, size_t at, T value)
{
    memcpy(bytes.data() + at, &value, sizeof value);
}

// A hash of the whole file, its own field read as zero: a flipped byte
// anywhere (a string included, which no structural check would see) makes
// the file stale.
uint64_t checksum(std::vector<unsigned char> const& bytes)
{
    // The size goes in because the tail is padded with zeros: otherwise a file and the same file
    // with one more zero byte could hash alike.
    uint64_t hash = 0x6a09e667f3bcc908ull ^ bytes.size();
    size_t i = 0;
    // Each step can be undone (the multiplier is odd), so two files of one size that differ in a
    // single word never end with the same hash.
    auto mix = [&hash](uint64_t word) {
        hash ^= word;
        hash *= 0x9e3779b97f4a7c15ull;
        hash ^= hash >> 31;
    };
    for (; i + 8 <= bytes.size(); i += 8)
        mix(i == at_checksum ? 0 : load<uint64_t>(bytes, i));
    uint64_t tail = 0;
    // The 0 to 7 bytes after the last full word; with none left, a zero word is mixed in all the
    // same.
    memcpy(&tail, bytes.data() + i, bytes.size() - i);
    mix(tail);
    return hash;
}

// The offset is in bytes from the start of the file, the count in entries.
struct table_place {
    uint64_t offset;
    uint64_t count;
};

// Needs a complete header, so check_index compares the size with header_size before anything calls
// this.
table_place table_at(std::vector<unsigned char> const& bytes, table which)
{
    return {load<uint64_t>(bytes, at_tables + which * 16), load<uint64_t>(bytes, at_tables + which * 16 + 8)};
}

// The byte position of entry `i`, not checked against the count. With intervals at 400, entry 3 is
// at 400 + 3 * 16 = 448.
size_t entry(std::vector<unsigned char> const& bytes, table which, uint64_t i)
{
    return static_cast<size_t>(table_at(bytes, which).offset + i * entry_sizes[which]);
}

// Strings, each once, in the order first added.
struct string_table {
    std::vector<unsigned char> blob;
    std::map<std::string, uint32_t> offsets;
    // Returns the byte offset of the text in the blob. After "" at 0, "main" goes to 1 and, with
    // its terminating zero, puts the next string at 6.
    uint32_t add(std::string const& text)
    {
        auto const found = offsets.find(text);
        if (found != offsets.end())
            return found->second;
        uint32_t const offset = static_cast<uint32_t>(blob.size());
        blob.insert(blob.end(), text.begin(), text.end());
        blob.push_back(0);
        offsets.emplace(text, offset);
        return offset;
    }
};

// The zero bytes keep the fields apart: without them, function "ab" with file "c" would share a
// key with "a" and "bc".
std::string answer_key(answer const& places)
{
    std::string key;
    for (symbols::source_place const& place : places) {
        key += place.function;
        key += '\0';
        key += place.file;
        key += '\0';
        key += std::to_string(place.line);
        key += '\0';
    }
    return key;
}

// The offset must lie in the table and a zero must follow before the table's end, or string_at's
// callers would read on past it.
bool string_ok(std::vector<unsigned char> const& bytes, table_place strings, uint64_t offset)
{
    if (offset >= strings.count)
        return false;
    size_t const at = static_cast<size_t>(strings.offset + offset);
    return memchr(bytes.data() + at, 0, static_cast<size_t>(strings.count - offset)) != nullptr;
}

// Points into `bytes`, so it is valid only until they change.
char const* string_at(std::vector<unsigned char> const& bytes, uint32_t offset)
{
    return reinterpret_cast<char const*>(bytes.data() + table_at(bytes, strings_table).offset + offset);
}

bool tables_in_bounds(std::vector<unsigned char> const& bytes)
{
    uint64_t const total = bytes.size();
    for (int which = 0; which < table_count; ++which) {
        table_place const place = table_at(bytes, static_cast<table>(which));
        // Dividing the room left avoids a product that could overflow. With 1000 bytes and units
        // at 904, 96 / 24 allows 4 units. The subtraction cannot wrap, as the offset was compared
        // with the total just before.
        if (place.offset < header_size || place.offset > total || place.offset % 8 != 0
            || place.count > (total - place.offset) / entry_sizes[which])
            return false;
    }
    // Counts that fit in the u32 ids the entries use.
    for (table which : {units_table, intervals_table, answers_table, places_table, strings_table}) {
        // Ranges are left out because no entry refers to a range by number.
        if (table_at(bytes, which).count > UINT32_MAX)
            return false;
    }
    return true;
}

// Relies on tables_in_bounds having passed, since it loads entries at the offsets in the header.
bool units_ok(std::vector<unsigned char> const& bytes)
{
    table_place const units = table_at(bytes, units_table);
    table_place const intervals = table_at(bytes, intervals_table);
    uint64_t const answers = table_at(bytes, answers_table).count;
    for (uint64_t u = 0; u < units.count; ++u) {
        size_t const at = entry(bytes, units_table, u);
        uint64_t const first = load<uint32_t>(bytes, at + 8);
        uint64_t const count = load<uint32_t>(bytes, at + 12);
        uint32_t const flags = load<uint32_t>(bytes, at + 16);
        // Flags are 0 for a unit not indexed, 1 for a whole one and 2 for a partial one. Only the
        // first has no intervals, so later code may take the last interval of an indexed unit. The
        // sum is in 64 bits and cannot wrap.
        if (flags > 2 || (flags == 0 && count != 0) || (flags != 0 && count == 0) || first + count > intervals.count)
            return false;
        if (flags == 2 && load<uint32_t>(bytes, entry(bytes, intervals_table, first + count - 1) + 8) != dwarf_answer)
            return false; // a partial unit ends where its filling stopped
        for (uint64_t i = first; i < first + count; ++i) {
            size_t const interval = entry(bytes, intervals_table, i);
            uint32_t const answer = load<uint32_t>(bytes, interval + 8);
            // dwarf_answer is a marker and not an id, so it is exempt from the range check.
            if (answer >= answers && answer != dwarf_answer)
                return false;
            // Starts must rise strictly within a unit for the binary search in lookup_index.
            // Nothing is asked of the order between units.
            if (i > first && load<uint64_t>(bytes, interval) <= load<uint64_t>(bytes, interval - interval_size))
                return false;
        }
    }
    return true;
}

bool ranges_ok(std::vector<unsigned char> const& bytes)
{
    table_place const ranges = table_at(bytes, ranges_table);
    uint64_t const units = table_at(bytes, units_table).count;
    uint64_t previous_low = 0;
    for (uint64_t r = 0; r < ranges.count; ++r) {
        size_t const at = entry(bytes, ranges_table, r);
        uint64_t const low = load<uint64_t>(bytes, at), high = load<uint64_t>(bytes, at + 8);
        // Ranges are not empty and are sorted by low, which lookup_index searches by. Equal lows
        // and overlaps are allowed.
        if (low >= high || load<uint32_t>(bytes, at + 16) >= units || low < previous_low)
            return false;
        previous_low = low;
    }
    return true;
}

bool answers_ok(std::vector<unsigned char> const& bytes)
{
    uint64_t const places = table_at(bytes, places_table).count;
    table_place const strings = table_at(bytes, strings_table);
    for (uint64_t a = 0; a < table_at(bytes, answers_table).count; ++a) {
        size_t const at = entry(bytes, answers_table, a);
        // Widened to 64 bits first: 0xffffffff + 1 would wrap to 0 in 32 bits and pass.
        if (uint64_t{load<uint32_t>(bytes, at)} + load<uint32_t>(bytes, at + 4) > places)
            return false;
    }
    for (uint64_t p = 0; p < places; ++p) {
        size_t const at = entry(bytes, places_table, p);
        if (!string_ok(bytes, strings, load<uint32_t>(bytes, at)) || !string_ok(bytes, strings, load<uint32_t>(bytes, at + 4)))
            return false;
    }
    // The DWARF path belongs to no place, so it is checked on its own before view_identity reads
    // it.
    return string_ok(bytes, strings, load<uint32_t>(bytes, at_dwarf_path));
}

// Takes a real id only; callers sort out dwarf_answer first.
answer answer_at(std::vector<unsigned char> const& bytes, uint32_t id)
{
    size_t const at = entry(bytes, answers_table, id);
    uint32_t const first = load<uint32_t>(bytes, at), count = load<uint32_t>(bytes, at + 4);
    answer out;
    out.reserve(count);
    // The sum fits in 32 bits: answers_ok keeps it within the places, and tables_in_bounds keeps
    // their count within UINT32_MAX.
    for (uint32_t p = first; p < first + count; ++p) {
        size_t const place = entry(bytes, places_table, p);
        symbols::source_place decoded;
        decoded.function = string_at(bytes, load<uint32_t>(bytes, place));
        decoded.file = string_at(bytes, load<uint32_t>(bytes, place + 4));
        decoded.line = static_cast<size_t>(load<uint64_t>(bytes, place + 8));
        out.push_back(std::move(decoded));
    }
    return out;
}

} // namespace

// An id is the answer's position in `answers`, so that list may only grow at its end. A new answer
// in a builder of two gets id 2; adding it again finds its key and returns 2 without storing
// anything.
uint32_t add_answer(index_builder& builder, answer const& places)
{
    auto const inserted = builder.answer_ids.emplace(answer_key(places), static_cast<uint32_t>(builder.answers.size()));
    if (inserted.second)
        builder.answers.push_back(places);
    return inserted.first->second;
}

// Fills the tables in memory, lays them out behind an empty header, then fills in the header,
// whose offsets and total size are known only by then.
std::vector<unsigned char> encode_index(index_builder const& builder)
{
    string_table strings;
    uint32_t const dwarf_path = strings.add(builder.identity.path);
    std::vector<unsigned char> tables[table_count];
    auto put32 = [](std::vector<unsigned char>& out, uint32_t value) {
        out.resize(out.size() + 4);
        store(out, out.size() - 4, value);
    };
    auto put64 = [](std::vector<unsigned char>& out, uint64_t value) {
        out.resize(out.size() + 8);
        store(out, out.size() - 8, value);
    };
    // The position in the shared intervals table where the next indexed unit begins.
    uint32_t interval_count = 0;
    for (unit_entry const& unit : builder.units) {
        put64(tables[units_table], unit.offset);
        // Units with 3 intervals, not indexed, and with 2 intervals are written as first and count
        // 0,3 then 0,0 then 3,2.
        put32(tables[units_table], unit.indexed ? interval_count : 0);
        put32(tables[units_table], unit.indexed ? static_cast<uint32_t>(unit.intervals.size()) : 0);
        put32(tables[units_table], unit.indexed ? (unit.partial ? 2 : 1) : 0);
        put32(tables[units_table], 0);
        // Intervals of a unit not marked as indexed are dropped, to agree with the zero count just
        // written.
        if (!unit.indexed)
            continue;
        for (interval const& each : unit.intervals) {
            put64(tables[intervals_table], each.start);
            put32(tables[intervals_table], each.answer);
            put32(tables[intervals_table], 0);
        }
        interval_count += static_cast<uint32_t>(unit.intervals.size());
    }
    // Written in the builder's order, which must already be ascending by low or check_index
    // refuses the result.
    for (range_entry const& range : builder.ranges) {
        put64(tables[ranges_table], range.low);
        put64(tables[ranges_table], range.high);
        put32(tables[ranges_table], range.unit);
        put32(tables[ranges_table], 0);
    }
    uint32_t place_count = 0;
    for (answer const& places : builder.answers) {
        put32(tables[answers_table], place_count);
        put32(tables[answers_table], static_cast<uint32_t>(places.size()));
        for (symbols::source_place const& place : places) {
            put32(tables[places_table], strings.add(place.function));
            put32(tables[places_table], strings.add(place.file));
            put64(tables[places_table], place.line);
        }
        place_count += static_cast<uint32_t>(places.size());
    }
    // Taken after the last add; a string added later would be missing from the file.
    tables[strings_table] = std::move(strings.blob);

    std::vector<unsigned char> bytes(header_size, 0);
    uint64_t counts[table_count] = {
        builder.units.size(), builder.ranges.size(), interval_count, builder.answers.size(), place_count,
        tables[strings_table].size()};
    for (int which = 0; which < table_count; ++which) {
        // Rounds up to the multiple of 8 that tables_in_bounds demands: 229 becomes 232, while 232
        // stays.
        bytes.resize((bytes.size() + 7) / 8 * 8, 0);
        // The current size is the table's offset, so it must be stored before the table is
        // appended.
        store<uint64_t>(bytes, at_tables + which * 16, bytes.size());
        store<uint64_t>(bytes, at_tables + which * 16 + 8, counts[which]);
        bytes.insert(bytes.end(), tables[which].begin(), tables[which].end());
    }
    memcpy(bytes.data() + at_magic, magic, sizeof magic);
    store<uint32_t>(bytes, at_format, format_version);
    store<uint32_t>(bytes, at_byte_order, byte_order_mark);
    store<uint32_t>(bytes, at_naming, naming_version);
    // A longer id is cut to the header's room. check_index compares lengths as well, so such a
    // file does not match the full id.
    size_t const id_size = std::min(builder.build_id.size(), max_build_id);
    store<uint32_t>(bytes, at_build_id_size, static_cast<uint32_t>(id_size));
    memcpy(bytes.data() + at_build_id, builder.build_id.data(), id_size);
    store<uint64_t>(bytes, at_total_size, bytes.size());
    store<uint64_t>(bytes, at_dwarf_size, builder.identity.size);
    store<int64_t>(bytes, at_dwarf_mtime, builder.identity.mtime_ns);
    store<uint32_t>(bytes, at_dwarf_path, dwarf_path);
    // Must be the last store, since it covers every other byte of the file.
    store<uint64_t>(bytes, at_checksum, checksum(bytes));
    return bytes;
}

// Makes the checksum agree with bytes that were changed after encoding. Input too short to hold
// the field is left as it is.
void seal_index(std::vector<unsigned char>& bytes)
{
    if (bytes.size() >= at_checksum + 8)
        store<uint64_t>(bytes, at_checksum, checksum(bytes));
}

// Must succeed before the view is given to the other functions, which load without checks. Its own
// order matters too: the size before any header field, the table bounds before the entries.
bool check_index(index_view& view, std::string const& build_id)
{
    std::vector<unsigned char> const& bytes = view.bytes;
    // A refused view is left with no reach, so lookup_index finds no ranges in it and answers
    // no_unit.
    view.reach.clear();
    if (bytes.size() < header_size || memcmp(bytes.data() + at_magic, magic, sizeof magic) != 0
        || load<uint32_t>(bytes, at_format) != format_version || load<uint32_t>(bytes, at_byte_order) != byte_order_mark
        || load<uint32_t>(bytes, at_naming) != naming_version || load<uint64_t>(bytes, at_total_size) != bytes.size())
        return false;
    uint32_t const id_size = load<uint32_t>(bytes, at_build_id_size);
    // An empty build id never matches, not even a file that was written with an empty one.
    if (build_id.empty() || id_size != build_id.size() || id_size > max_build_id
        || memcmp(bytes.data() + at_build_id, build_id.data(), id_size) != 0)
        return false;
    if (load<uint64_t>(bytes, at_checksum) != checksum(bytes))
        return false;
    if (!tables_in_bounds(bytes) || !units_ok(bytes) || !ranges_ok(bytes) || !answers_ok(bytes))
        return false;
    table_place const ranges = table_at(bytes, ranges_table);
    view.reach.reserve(static_cast<size_t>(ranges.count));
    for (uint64_t r = 0; r < ranges.count; ++r) {
        uint64_t const high = load<uint64_t>(bytes, entry(bytes, ranges_table, r) + 8);
        // The highest end among this range and all earlier ones. Ranges 10-50, 20-30 and 60-70
        // give 50, 50, 70.
        view.reach.push_back(std::max(high, view.reach.empty() ? 0 : view.reach.back()));
    }
    return true;
}

// The DWARF file as recorded when the index was written; nothing here looks at the file on disk.
dwarf_identity view_identity(index_view const& view)
{
    dwarf_identity identity;
    identity.path = string_at(view.bytes, load<uint32_t>(view.bytes, at_dwarf_path));
    identity.size = load<uint64_t>(view.bytes, at_dwarf_size);
    identity.mtime_ns = load<int64_t>(view.bytes, at_dwarf_mtime);
    return identity;
}

// Writes `out` only when it returns answered.
index_lookup lookup_index(index_view const& view, uint64_t address, answer& out)
{
    std::vector<unsigned char> const& bytes = view.bytes;
    // find_unit's search: the last range starting at or below the address,
    // and back while an earlier one may still reach it.
    size_t low = 0, high = view.reach.size();
    // Ends with `low` as the number of ranges that start at or below the address.
    while (low < high) {
        size_t const middle = low + (high - low) / 2;
        if (load<uint64_t>(bytes, entry(bytes, ranges_table, middle)) <= address)
            low = middle + 1;
        else
            high = middle;
    }
    // For ranges 10-50, 20-30 and 60-70, address 40 starts at the second, which ends too early,
    // and finds the first. Address 55 stops at once, because nothing up to the second reaches
    // beyond 50.
    for (size_t i = low; i > 0 && view.reach[i - 1] > address; --i) {
        size_t const range = entry(bytes, ranges_table, i - 1);
        if (address >= load<uint64_t>(bytes, range + 8))
            continue;
        size_t const unit = entry(bytes, units_table, load<uint32_t>(bytes, range + 16));
        // The first range found to hold the address decides; earlier ranges that overlap it are
        // not tried.
        if (load<uint32_t>(bytes, unit + 16) == 0)
            return index_lookup::unit_not_indexed;
        uint32_t const first = load<uint32_t>(bytes, unit + 8), count = load<uint32_t>(bytes, unit + 12);
        // The last interval starting at or below the address; the unit's
        // first range start is always one, so there is one.
        uint32_t from = first, to = first + count;
        // With starts 100 and 140, address 139 leaves `from` one past the first interval, so the
        // entry before it, at 100, applies.
        while (from < to) {
            uint32_t const middle = from + (to - from) / 2;
            if (load<uint64_t>(bytes, entry(bytes, intervals_table, middle)) <= address)
                from = middle + 1;
            else
                to = middle;
        }
        if (from == first)
            return index_lookup::unit_not_indexed; // not from this file's writer: read the DWARF
        uint32_t const answer = load<uint32_t>(bytes, entry(bytes, intervals_table, from - 1) + 8);
        // An indexed unit can still leave stretches to the DWARF, such as the rest of a partial
        // unit.
        if (answer == dwarf_answer)
            return index_lookup::unit_not_indexed;
        out = answer_at(bytes, answer);
        return index_lookup::answered;
    }
    return index_lookup::no_unit;
}

namespace {

// A unit's intervals from the file into `builder`, each answer added once
// (`answer_ids`: the file's id to the builder's).
void copy_intervals(std::vector<unsigned char> const& bytes, uint32_t first, uint32_t count, index_builder& builder,
                    std::unordered_map<uint32_t, uint32_t>& answer_ids, std::vector<interval>& out)
{
    // Appends to `out`, so a caller that replaces a unit's intervals clears them first.
    for (uint32_t i = first; i < first + count; ++i) {
        size_t const interval_at = entry(bytes, intervals_table, i);
        uint32_t const id = load<uint32_t>(bytes, interval_at + 8);
        // The marker means the same in the file and in the builder, so it is copied without
        // translation.
        if (id == dwarf_answer) {
            out.push_back({load<uint64_t>(bytes, interval_at), dwarf_answer});
            continue;
        }
        // Looking up the file's id first saves decoding an answer again for each interval that
        // shares it.
        auto known = answer_ids.find(id);
        if (known == answer_ids.end())
            known = answer_ids.emplace(id, add_answer(builder, answer_at(bytes, id))).first;
        out.push_back({load<uint64_t>(bytes, interval_at), known->second});
    }
}

} // namespace

// Turns a checked file back into a builder, so that more units can be filled in and the whole
// encoded again.
index_builder builder_from(index_view const& view, std::string const& build_id)
{
    std::vector<unsigned char> const& bytes = view.bytes;
    index_builder builder;
    builder.build_id = build_id;
    builder.identity = view_identity(view);
    // Shared by all units, since answers are numbered across the whole file.
    std::unordered_map<uint32_t, uint32_t> answer_ids; // the file's id to the builder's
    table_place const units = table_at(bytes, units_table);
    for (uint64_t u = 0; u < units.count; ++u) {
        size_t const at = entry(bytes, units_table, u);
        unit_entry unit;
        unit.offset = load<uint64_t>(bytes, at);
        unit.indexed = load<uint32_t>(bytes, at + 16) != 0;
        unit.partial = load<uint32_t>(bytes, at + 16) == 2;
        uint32_t const first = load<uint32_t>(bytes, at + 8), count = load<uint32_t>(bytes, at + 12);
        // A unit not indexed has a count of 0 here, so nothing is copied for it.
        copy_intervals(bytes, first, count, builder, answer_ids, unit.intervals);
        builder.units.push_back(std::move(unit));
    }
    table_place const ranges = table_at(bytes, ranges_table);
    for (uint64_t r = 0; r < ranges.count; ++r) {
        size_t const at = entry(bytes, ranges_table, r);
        // Unit numbers are kept as they are, which works because the units were copied in the same
        // order.
        builder.ranges.push_back({load<uint64_t>(bytes, at), load<uint64_t>(bytes, at + 8), load<uint32_t>(bytes, at + 16)});
    }
    return builder;
}

// Adds what a checked file has and the builder lacks. Units are paired by position, and a unit is
// taken only when its offset agrees.
void merge_units(index_builder& into, index_view const& from)
{
    std::vector<unsigned char> const& bytes = from.bytes;
    table_place const units = table_at(bytes, units_table);
    // With different unit counts positions cannot be paired, and the builder stays as it was.
    if (units.count != into.units.size())
        return;
    std::unordered_map<uint32_t, uint32_t> answer_ids;
    for (uint64_t u = 0; u < units.count; ++u) {
        size_t const at = entry(bytes, units_table, u);
        unit_entry& unit = into.units[static_cast<size_t>(u)];
        uint32_t const flags = load<uint32_t>(bytes, at + 16);
        uint32_t const first = load<uint32_t>(bytes, at + 8), count = load<uint32_t>(bytes, at + 12);
        // Skips units that are already whole here, units the file has nothing for, and pairs whose
        // offsets differ.
        if ((unit.indexed && !unit.partial) || flags == 0 || load<uint64_t>(bytes, at) != unit.offset)
            continue;
        // Of two partial fillings, the one that got further.
        if (unit.partial && flags == 2
            && load<uint64_t>(bytes, entry(bytes, intervals_table, first + count - 1)) <= unit.intervals.back().start)
            continue;
        // Answers that only the old intervals used stay in the builder, because removing them
        // would shift the ids of those after them.
        unit.intervals.clear();
        unit.partial = flags == 2;
        copy_intervals(bytes, first, count, into, answer_ids, unit.intervals);
        unit.indexed = true;
    }
}

// The starts come in file order, unit after unit, so they rise within a unit but not necessarily
// across the list.
std::vector<uint64_t> interval_starts(index_view const& view)
{
    std::vector<uint64_t> starts;
    table_place const intervals = table_at(view.bytes, intervals_table);
    for (uint64_t i = 0; i < intervals.count; ++i)
        starts.push_back(load<uint64_t>(view.bytes, entry(view.bytes, intervals_table, i)));
    return starts;
}

} // namespace index
} // namespace callsnap
} // namespace zelnor
